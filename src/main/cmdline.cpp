// How a raw command line becomes the argument vector.
#include "main/run.h"

namespace aclone {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

int SplitCommandLine(const char* line, char* out, char** argv, int maxArgs, bool (*isLeadByte)(unsigned char)) {
    const char* in = line;
    char* to = out;
    int count = 0;
    while (count < maxArgs) {
        bool programName = count == 0;
        if (!programName) {
            while (IsBlank(*in)) ++in;
            if (*in == '\0') break;
        }
        argv[count++] = to;
        bool quoted = false;
        while (*in != '\0' && (quoted || !IsBlank(*in))) {
            if (isLeadByte != nullptr && isLeadByte(static_cast<unsigned char>(*in)) && in[1] != '\0') {
                *to++ = *in++;
                *to++ = *in++;
            } else if (*in == '"') {
                quoted = !quoted;
                ++in;
            } else if (*in == '\\' && in[1] == '"' && !programName) {
                *to++ = '"';
                in += 2;
            } else {
                *to++ = *in++;
            }
        }
        *to++ = '\0';
    }
    argv[count] = nullptr;
    return count;
}

}  // namespace aclone
