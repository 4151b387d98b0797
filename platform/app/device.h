// The device the process runs on (`UIDevice currentDevice`, the hardware and kernel facts that
// `sysctl` gives on the phone) and the current locale's identifier (`NSLocale currentLocale`).
//
// This host is no phone: it answers like a simulator. The hardware machine is `uname`'s machine
// ("x86_64", "aarch64"); there is no hardware product name unless one is set, so code that
// prefers the product name falls back to the machine. Each fact starts from an environment
// variable when it is set and can be set at any time by start-up code and tests; all calls are
// thread-safe. Callers that cache a fact (as the phone's code does) see a later change only if
// they read again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// `UIUserInterfaceIdiom`.
enum class UserInterfaceIdiom : long long {
  Unspecified = -1,
  Phone = 0,
  Pad = 1,
  TV = 2,
  CarPlay = 3,
  Mac = 5,
  Vision = 6,
};

class Device {
 public:
  /// Model name such as "iPhone" or "iPad" (default "iPhone").
  static constexpr const char* kModelEnvironmentVariable = "KV_DEVICE_MODEL";
  /// Hardware product name such as "iPhone14,2" (default: none).
  static constexpr const char* kHardwareModelEnvironmentVariable = "KV_HARDWARE_MODEL";
  /// Operating-system build code such as "21A329" (default: the kernel release).
  static constexpr const char* kOSBuildEnvironmentVariable = "KV_OS_BUILD";

  /// `model`: "iPhone", "iPad", ...
  [[nodiscard]] static std::string model();
  /// nullopt goes back to the environment's value or the default.
  static void setModel(std::optional<std::string> model);

  /// `userInterfaceIdiom`: Pad when the model starts with "iPad", TV for "Apple TV", else Phone,
  /// unless set.
  [[nodiscard]] static UserInterfaceIdiom userInterfaceIdiom();
  static void setUserInterfaceIdiom(std::optional<UserInterfaceIdiom> idiom);

  /// `systemName`: "iOS".
  [[nodiscard]] static std::string systemName() { return "iOS"; }
  /// `systemVersion`: the process's operating-system version as "17.0" or "17.4.1" (the patch
  /// level only when it is not 0).
  [[nodiscard]] static std::string systemVersion();

  /// The hardware product name (sysctl hw.product), or nullopt when the host has none.
  [[nodiscard]] static std::optional<std::string> hardwareProductName();
  /// Sets (or, with nullopt, clears back to the environment's value) the product name: how
  /// tests and demos make the host answer as a given phone.
  static void setHardwareProductName(std::optional<std::string> name);
  /// The hardware machine (sysctl hw.machine): `uname`'s machine; "" if uname fails.
  [[nodiscard]] static std::string hardwareMachine();

  /// The operating system's build code (sysctl kern.osversion), or nullopt when there is none.
  [[nodiscard]] static std::optional<std::string> operatingSystemBuild();
  static void setOperatingSystemBuild(std::optional<std::string> build);

  /// Whether the device is jailbroken. The phone's test (the directory "/bin" can be opened)
  /// holds on every Linux host, so this host answers false.
  [[nodiscard]] static bool isJailbroken() { return false; }
};

/// The main screen (`UIScreen mainScreen`): bounds in points and the scale that turns them into
/// pixels. This host has no screen unless KV_SCREEN describes one as "<width>x<height>@<scale>"
/// ("390x844@2"); without one (or with a value of another form) the bounds are 0 by 0 and the
/// scale is 1. Settable by start-up code and tests; thread-safe.
class Screen {
 public:
  static constexpr const char* kScreenEnvironmentVariable = "KV_SCREEN";
  struct Metrics {
    double width = 0, height = 0;  // bounds, in points
    double scale = 1;
  };
  [[nodiscard]] static Metrics mainScreen();
  /// nullopt goes back to the environment's value.
  static void setMainScreen(std::optional<Metrics> metrics);
  /// "390x844@2" → {390, 844, 2}; nullopt for any other form, or a value that is not finite and
  /// positive.
  [[nodiscard]] static std::optional<Metrics> parse(std::string_view text);
};

class Locale {
 public:
  /// `[NSLocale currentLocale].localeIdentifier`, from LC_ALL, LC_MESSAGES or LANG (the first
  /// set): "en_US.UTF-8" gives "en_US"; "C", "POSIX" or nothing gives "en_US_POSIX". Settable.
  [[nodiscard]] static std::string currentLocaleIdentifier();
  static void setCurrentLocaleIdentifier(std::optional<std::string> identifier);

  /// `[NSLocale preferredLanguages]`: the comma-separated list in KV_PREFERRED_LANGUAGES (blank
  /// entries dropped, "_" written as "-"), else the current locale's language alone. Settable
  /// (nullopt goes back to the environment). A program that changes a locale fact tells the
  /// process through platform/locale, which posts the locale-change notification.
  static constexpr const char* kPreferredLanguagesEnvironmentVariable = "KV_PREFERRED_LANGUAGES";
  [[nodiscard]] static std::vector<std::string> preferredLanguages();
  static void setPreferredLanguages(std::optional<std::vector<std::string>> languages);
};

}  // namespace platform
