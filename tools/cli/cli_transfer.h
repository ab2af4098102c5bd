// Copies between the PC and a phone through FsGetFileW and FsPutFileW, the
// way the host file manager copies: single files, several operands,
// wildcards in the last component, whole folder trees, and moves.
#pragma once

#include <string>
#include <vector>

#include "cli_commands.h"

// get/mget/mv -r from a phone. sources are typed phone paths (the last
// component may hold * and ?); localTarget is the typed local target, empty
// for the current local folder. With move, each source file is deleted by
// the plug-in once its copy is complete, and a source folder once everything
// in it was moved. Returns the exit code.
int CliDownload(CliSession* session, const std::vector<std::wstring>& sources, const std::wstring& localTarget,
                const CliFlags& flags, int move, const char* command);

// put/mput/mv -r to a phone: the same from local sources (wildcards matched
// by the local folder) to a typed phone target, empty for the current folder.
int CliUpload(CliSession* session, const std::vector<std::wstring>& sources, const std::wstring& remoteTarget,
              const CliFlags& flags, int move, const char* command);
