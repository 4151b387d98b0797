// Random (version 4) UUIDs in the platform's text form: upper-case hex, 8-4-4-4-12, and the
// kernel's random bytes they are made of, for other draws and seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

/// A new random UUID, e.g. "3F2504E0-4F89-41D3-9A0C-0305E82C3301".
[[nodiscard]] std::string newUUIDString();

/// `count` bytes from the kernel's random source (`getrandom`): no file to open and no CPU
/// feature check per call, unlike a `std::random_device` made for each draw. Draws of up to 32
/// bytes come from one process-wide block of 256 kernel bytes fetched at once, under a lock (each
/// byte handed out once; a forked child drops its parent's block).
void fillRandomBytes(void* bytes, size_t count);

/// 64 random bits from the kernel's random source, to seed a generator.
[[nodiscard]] uint64_t randomSeed();

/// True when `text` has the 8-4-4-4-12 hex shape (either case).
[[nodiscard]] bool isUUIDString(const std::string& text);

}  // namespace platform
