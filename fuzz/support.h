// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "main/run.h"
#include "state/buffers.h"
#include "state/memory.h"
#include "state/settings.h"

namespace aclone::fuzz {

// Splits the input at NUL bytes into at most `limit` strings.
std::vector<std::string> SplitAtNul(const std::uint8_t* data, std::size_t size, std::size_t limit);
// An argument vector over `args`, with the program name first.
std::vector<char*> ArgumentVector(std::vector<std::string>& args);
// Takes the next byte of the input (0 when it is used up).
std::uint8_t TakeByte(const std::uint8_t*& data, std::size_t& size);
// A language setting (-1, 0 or 1) from one byte.
Language Setting(std::uint8_t byte);
// Allocates the two work buffers at their exact size, so that the sanitizer
// sees any write past them; FreeWorkBuffers releases them.
void AllocateWorkBuffers();
void FreeWorkBuffers();
// Stops if the condition does not hold (the fuzzer then keeps the input).
void Require(bool condition);

}  // namespace aclone::fuzz
