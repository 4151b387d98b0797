// Counts and distances as the product shows them: grouped numbers (12,345), abbreviated counts
// (12.3K, 1.5M, 2B, and the ten-thousand and hundred-million units of Chinese, Japanese and
// Korean), count phrases (1 follower, 3 posts) and distances in feet, miles, meters or
// kilometers.
//
// Abbreviations keep one decimal digit, cut rather than rounded (1,999,999 gives 1.9M), and
// never show one for 100 units or more. `context` picks the Chinese, Japanese and Korean units
// by its language code (null: the current localisation context); texts are localised for the
// current context. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/objects/object.h"

class KORUI18NContext;
using QMContextRef = platform::Ref<KORUI18NContext>;

/// The context's language code is "zh", "ja" or "ko"; no context (and no current one) is no.
[[nodiscard]] bool QMIsCJKContext(const QMContextRef& context = nullptr);

/// The localised unit format ("%@K", "%@ million", "%@ ten-thousand", or "%@") of a number.
[[nodiscard]] std::string qm_formatForNumber(int64_t n, bool isShortFormat, bool isCapitalized,
                                             bool useThousandThresholdForCJKLocale, const QMContextRef& context = nullptr);
/// The number scaled to its unit ("12.3" for 12,345 outside CJK, "1.2" in Japanese).
[[nodiscard]] std::string qm_shortenedNumberString(int64_t n, bool useThousandThresholdForCJKLocale,
                                                   bool excludeDecimals, const QMContextRef& context = nullptr);
/// The unit format filled with the scaled number.
[[nodiscard]] std::string qm_formattedNumberString(int64_t n, bool isShortFormat, bool isCapitalized,
                                                   bool useThousandThresholdForCJKLocale, bool excludeDecimals,
                                                   const QMContextRef& context = nullptr);
/// The grouped number in the process's locale as it was when first asked (12,345).
[[nodiscard]] std::string qm_commaSeparatedString(int64_t n);

[[nodiscard]] std::string qm_stringForFollowerCount(int64_t n, const QMContextRef& context = nullptr);
[[nodiscard]] std::string qm_stringForViewCount(int64_t n, const QMContextRef& context = nullptr);
[[nodiscard]] std::string qm_stringForReminderCount(int64_t n, const QMContextRef& context = nullptr);
[[nodiscard]] std::string qm_stringForInteractionCount(int64_t n, const QMContextRef& context = nullptr);
[[nodiscard]] std::string qm_stringForLiveViewerCount(int64_t n);
/// Counts of ten million or more are first cut to whole millions, and above 999,999,999 to
/// whole billions (12,345,678 gives 12M).
[[nodiscard]] std::string qm_abbreviatedString(int64_t n, const QMContextRef& context = nullptr);
[[nodiscard]] std::string qm_lumoraAbbreviatedString(int64_t n, const QMContextRef& context = nullptr);
[[nodiscard]] std::string qm_stringForStorySocialContextCount(int64_t n, const QMContextRef& context = nullptr);
[[nodiscard]] std::string qm_stringForConversationStartedCount(int64_t n, const QMContextRef& context = nullptr);
[[nodiscard]] std::string qm_formatBucketedNumberOfLikeCountUsingLowerCJKAbbrevThreshold(
    int64_t n, const QMContextRef& context = nullptr);
[[nodiscard]] std::string qm_formatBucketedNumberOfLikeCount(int64_t n, const QMContextRef& context = nullptr);
[[nodiscard]] std::string qm_formatBucketedNumberOfLikeCountAbbreviatedAsWholeNumbers(
    int64_t n, const QMContextRef& context = nullptr);
[[nodiscard]] std::string qm_stringForCountVoiceOver(int64_t n, const QMContextRef& context = nullptr);

// Phrases; nullopt when the localised template cannot be rendered.
[[nodiscard]] std::optional<std::string> qm_lumoraFollowerCount(int64_t n, const QMContextRef& context = nullptr);
[[nodiscard]] std::optional<std::string> qm_formatNumberOfPostCountUppercase(int64_t n,
                                                                             const QMContextRef& context = nullptr);
[[nodiscard]] std::optional<std::string> qm_formatNumberOfLikes(int64_t n);
[[nodiscard]] std::optional<std::string> qm_formatNumberOfPosts(int64_t n);
[[nodiscard]] std::optional<std::string> qm_formatNumberOfPublicPosts(int64_t n);

/// The distance of `meters` in the current system locale's measurement system.
[[nodiscard]] std::string qm_distanceString(double meters);
/// Feet below one mile, miles from there (imperial); meters below 1000, kilometers from there
/// with one decimal up to 10 (metric). A distance that is not a number is shown in miles or
/// kilometers.
[[nodiscard]] std::string qm_distanceStringUsingMetricSystem(double meters, bool metric);
/// `distance` with exactly `fractionDigits` decimals put into `format` ("%@ miles"). Each call
/// uses a formatter of its own, so concurrent callers never see each other's digits.
[[nodiscard]] std::string qm_distanceStringForDistance(double distance, const std::string& format, int fractionDigits);
