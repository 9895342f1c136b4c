#include "support.h"

#include <cstdlib>

namespace aclone::fuzz {

std::vector<std::string> SplitAtNul(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (parts.size() == limit) break;
            parts.emplace_back();
        } else {
            parts.back() += static_cast<char>(data[i]);
        }
    }
    return parts;
}

std::vector<char*> ArgumentVector(std::vector<std::string>& args) {
    static char program[] = "aclone";
    std::vector<char*> argv;
    argv.push_back(program);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

std::uint8_t TakeByte(const std::uint8_t*& data, std::size_t& size) {
    if (size == 0) return 0;
    --size;
    return *data++;
}

Language Setting(std::uint8_t byte) {
    return static_cast<Language>(byte % 3 - 1);
}

void AllocateWorkBuffers() {
    WorkBufferA = std::malloc(WorkBufferBytes);
    WorkBufferB = std::malloc(WorkBufferBytes);
}

void FreeWorkBuffers() {
    std::free(WorkBufferA);
    std::free(WorkBufferB);
    WorkBufferA = nullptr;
    WorkBufferB = nullptr;
}

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace aclone::fuzz
