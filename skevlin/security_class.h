// The security class of a Wi-Fi network, read from the AuthMode text its logger wrote.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace skevlin {

// One byte per row. `none` is for rows that are not Wi-Fi; the others are the classes a filter
// offers, in this order.
enum class SecurityClass : std::uint8_t { none, open, wep, wpa, wpa2, wpa3, owe, enterprise, unknown };
inline constexpr int SECURITY_CLASS_COUNT = 9;

inline constexpr std::array<SecurityClass, 8> FILTER_SECURITY_CLASSES{
    SecurityClass::open, SecurityClass::wep,  SecurityClass::wpa,        SecurityClass::wpa2,
    SecurityClass::wpa3, SecurityClass::owe,  SecurityClass::enterprise, SecurityClass::unknown};

// A set of classes, one bit per SecurityClass.
using SecurityClassSet = std::uint16_t;
inline constexpr SecurityClassSet security_bit(SecurityClass c)
{
    return SecurityClassSet(1u << unsigned(c));
}
inline constexpr SecurityClassSet ALL_FILTER_SECURITY_CLASSES = [] {
    SecurityClassSet all = 0;
    for (SecurityClass c : FILTER_SECURITY_CLASSES)
        all |= security_bit(c);
    return all;
}();

// The class of a Wi-Fi row's AuthMode text. Blank text is unknown, and so is any text the rules
// do not recognise: a class is never guessed. When a network offers several (mixed WPA/WPA2,
// WPA2/WPA3 transition), the strongest offered wins.
SecurityClass security_class_of(std::string_view auth_mode);

// "open", "wep", "wpa", "wpa2", "wpa3", "owe", "enterprise", "unknown"; empty for none.
QLatin1StringView security_class_key(SecurityClass c);
// The class whose key is `name`, in any letter case, blanks around it allowed.
std::optional<SecurityClass> security_class_named(QStringView name);
// For people: "Open", "WEP", "WPA", "WPA2", "WPA3", "OWE", "Enterprise", "Unknown".
QString security_class_label(SecurityClass c);

}  // namespace skevlin
