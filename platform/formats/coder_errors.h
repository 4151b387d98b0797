// The platform's coder error codes, shared by keyed archiving and keyed JSON coding.
#pragma once

namespace platform {

inline constexpr long long kCoderReadCorruptError = 4864;
inline constexpr long long kCoderValueNotFoundError = 4865;
inline constexpr long long kCoderInvalidValueError = 4866;

}  // namespace platform
