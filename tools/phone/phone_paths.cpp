/*
 * Splits a path received from the client into the pieces that handlers open, and turns failures
 * into a status with an English message. ParsePhonePath works on the text alone and touches no
 * file system; the relative paths it yields are resolved later, against the descriptor of the
 * served folder. Its messages quote the path in the form PrintableText made of it.
 */
#include "phone_paths.h"

#include "phone_tree_ops.h"
#include "phone_wire.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

int ParsePhonePath(const char* raw, size_t len, PhonePath* out, std::string* why) {
    out->shown = PrintableText(raw, len);
    out->rel.clear();
    out->parent.clear();
    out->name.clear();
    if (len == 0) {
        *why = "Refused: the path is empty.";
        return StatusRefused;
    }
    if (len > PhonePathMax) {
        out->shown = PrintableText(raw, 64) + "...";
        *why = "Refused: the path " + out->shown + " is longer than " + std::to_string((int)PhonePathMax) + " bytes.";
        return StatusRefused;
    }
    // Handlers later pass the name on with c_str(), where a NUL would cut it short and make it
    // name a different item.
    if (memchr(raw, 0, len)) {
        *why = "Refused: the path " + out->shown + " contains a NUL byte.";
        return StatusRefused;
    }
    size_t at = 0;
    while (at < len) {
        if (raw[at] == '/') {
            at++;
            continue;
        }
        size_t end = at;
        while (end < len && raw[end] != '/') end++;
        std::string part(raw + at, end - at);
        if (part == "." || part == "..") {
            *why = "Refused: the path " + out->shown + " contains a '" + part + "' component.";
            return StatusRefused;
        }
        if (part.size() > PhoneNameMax) {
            *why = "Refused: the path " + out->shown + " has a name of " + std::to_string(part.size()) +
                   " bytes; at most " + std::to_string((int)PhoneNameMax) + " are served.";
            return StatusRefused;
        }
        // The parent takes rel as it stood before this component. "/a//b/c/" ends as rel "a/b/c",
        // parent "a/b" and name "c"; "a" alone leaves the parent empty. "///" gives StatusOk with
        // all three empty, so handlers must test for an empty name.
        if (!out->rel.empty()) {
            out->parent = out->rel;
            out->rel += '/';
        }
        out->rel += part;
        out->name = part;
        at = end;
    }
    return StatusOk;
}

std::string PrintableText(const char* raw, size_t len) {
    std::string text;
    for (size_t i = 0; i < len; i++) {
        // Tested before each byte, so an escape can overshoot: 299 characters plus "\x0A" make
        // 303, and "..." follows only if more bytes remain.
        if (text.size() >= ShownPathMax) {
            text += "...";
            break;
        }
        // Where char is signed, bytes from 128 up would be negative and count as below 32, which
        // would escape all UTF-8 text.
        unsigned char c = (unsigned char)raw[i];
        if (c < 32 || c == 127) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02X", c);
            text += esc;
        } else {
            text += (char)c;
        }
    }
    return text;
}

int StatusFromErrno(int err, const char* what, const std::string& shown, std::string* message) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        *message = "Not found: " + shown;
        return StatusNotFound;
    case EEXIST:
        *message = "Already exists: " + shown;
        return StatusExists;
    // A move handles the EXDEV of its own rename before it gets here, because there it means
    // another file system.
    case EXDEV:
        *message = "Refused: " + shown + " leads outside the phone's storage.";
        return StatusRefused;
    case ELOOP:
        if (FollowsInsideLinks()) {
            *message = "Refused: " + shown + " leads outside the phone's storage.";
        } else {
            *message = "Refused: " + shown + " passes through a symbolic link; links are not followed here.";
        }
        return StatusRefused;
    case ENAMETOOLONG:
        *message = "Refused: " + shown + " is too long a path for this phone.";
        return StatusRefused;
    // Not a system error: RemoveTree and CopyItem return it through the same int as errno values.
    case TreeTooDeep:
        *message = std::string("Cannot ") + what + " " + shown + ": the folder tree is too deep.";
        return StatusFailed;
    default:
        *message = std::string("Cannot ") + what + " " + shown + ": " + strerror(err) + ".";
        return StatusFailed;
    }
}
