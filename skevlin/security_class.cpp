#include "skevlin/security_class.h"

#include <QCoreApplication>

#include <algorithm>
#include <string>

namespace skevlin {

namespace {

// What one word of an AuthMode text says.
enum class Says : std::uint8_t {
    protocol,     // the protection of the network: WEP, WPA, WPA2 (RSN), WPA3
    key_manager,  // how keys are made, which decides over the protocol of its group: EAP, SAE, OWE
    no_security,  // a mark that asks for nothing: ESS, IBSS, WPS, OPEN, NONE
    detail,       // ciphers and other details that change no class
    flag,         // capability marks beside the protection, such as management frame protection
};

struct Rule {
    std::string_view word;   // upper case
    Says says;
    SecurityClass gives;     // protocol and key_manager words only
};

// Every word the classes are read from. Words are the pieces of the text between brackets,
// blanks, '-', '_', '/' and '+', compared in upper case: "[WPA2-PSK-CCMP][ESS]" is WPA2, PSK,
// CCMP, ESS; "WPA_WPA2_PSK" is WPA, WPA2, PSK; "WPA2-Personal" is WPA2, PERSONAL. A word not
// listed here makes the whole text unknown.
constexpr Rule RULES[] = {
    {"WEP", Says::protocol, SecurityClass::wep},
    {"WPA", Says::protocol, SecurityClass::wpa},
    {"WPA1", Says::protocol, SecurityClass::wpa},
    {"WPA2", Says::protocol, SecurityClass::wpa2},
    {"RSN", Says::protocol, SecurityClass::wpa2},
    {"WPA3", Says::protocol, SecurityClass::wpa3},
    {"EAP", Says::key_manager, SecurityClass::enterprise},
    {"ENTERPRISE", Says::key_manager, SecurityClass::enterprise},
    {"SAE", Says::key_manager, SecurityClass::wpa3},
    {"OWE", Says::key_manager, SecurityClass::owe},
    {"ESS", Says::no_security, SecurityClass::none},
    {"IBSS", Says::no_security, SecurityClass::none},
    {"WPS", Says::no_security, SecurityClass::none},
    {"OPEN", Says::no_security, SecurityClass::none},
    {"NONE", Says::no_security, SecurityClass::none},
    {"PSK", Says::detail, SecurityClass::none},
    {"PERSONAL", Says::detail, SecurityClass::none},
    {"CCMP", Says::detail, SecurityClass::none},
    {"TKIP", Says::detail, SecurityClass::none},
    {"GCMP", Says::detail, SecurityClass::none},
    {"SHA256", Says::detail, SecurityClass::none},
    {"FT", Says::detail, SecurityClass::none},
    {"MFPC", Says::flag, SecurityClass::none},
    {"MFPR", Says::flag, SecurityClass::none},
    {"P2P", Says::flag, SecurityClass::none},
};

// Strength, to pick the strongest class a network offers: a mixed WPA/WPA2 network is WPA2, a
// WPA2/WPA3 transition network WPA3.
int strength(SecurityClass c)
{
    switch (c) {
    case SecurityClass::open: return 1;
    case SecurityClass::wep: return 2;
    case SecurityClass::wpa: return 3;
    case SecurityClass::wpa2: return 4;
    case SecurityClass::owe: return 5;
    case SecurityClass::wpa3: return 6;
    case SecurityClass::enterprise: return 7;
    default: return 0;
    }
}

const Rule* rule_for(std::string_view word)
{
    for (const Rule& r : RULES) {
        if (r.word == word)
            return &r;
    }
    return nullptr;
}

bool all_digits(std::string_view word)
{
    return std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What one bracketed group (or the whole text, when it has no brackets) says.
struct Group {
    SecurityClass protocol = SecurityClass::none;
    SecurityClass key_manager = SecurityClass::none;
    bool no_security = false;
    bool detail = false;
    bool unknown = false;

    void take(std::string_view word)
    {
        if (word.empty() || all_digits(word))
            return;
        const Rule* r = rule_for(word);
        if (!r) {
            unknown = true;
            return;
        }
        switch (r->says) {
        case Says::protocol:
            if (strength(r->gives) > strength(protocol))
                protocol = r->gives;
            break;
        case Says::key_manager:
            if (strength(r->gives) > strength(key_manager))
                key_manager = r->gives;
            break;
        case Says::no_security: no_security = true; break;
        case Says::detail: detail = true; break;
        case Says::flag: break;   // "[MFPR]" beside "[RSN-SAE-CCMP]" says nothing on its own
        }
    }

    bool empty() const
    {
        return protocol == SecurityClass::none && key_manager == SecurityClass::none &&
               !no_security && !detail && !unknown;
    }

    // none when the group says nothing; unknown when it cannot be read.
    SecurityClass verdict() const
    {
        if (unknown)
            return SecurityClass::unknown;
        if (key_manager != SecurityClass::none)
            return key_manager;
        if (protocol != SecurityClass::none)
            return protocol;
        if (detail)   // a cipher or "PSK" without a protocol: something, but not what
            return SecurityClass::unknown;
        return no_security ? SecurityClass::open : SecurityClass::none;
    }
};

bool separates_words(char c)
{
    return c == ' ' || c == '\t' || c == '-' || c == '_' || c == '/' || c == '+';
}

char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 32) : c;
}

}  // namespace

SecurityClass security_class_of(std::string_view auth_mode)
{
    SecurityClass best = SecurityClass::none;
    bool unknown = false;
    Group group;
    std::string word;
    auto end_word = [&] {
        group.take(word);
        word.clear();
    };
    auto end_group = [&] {
        end_word();
        const SecurityClass v = group.verdict();
        unknown = unknown || v == SecurityClass::unknown;
        if (strength(v) > strength(best))
            best = v;
        group = Group();
    };
    for (char c : auth_mode) {
        if (c == '[' || c == ']')
            end_group();
        else if (separates_words(c))
            end_word();
        else
            word += ascii_upper(c);
    }
    end_group();
    if (unknown || best == SecurityClass::none)
        return SecurityClass::unknown;
    return best;
}

QLatin1StringView security_class_key(SecurityClass c)
{
    switch (c) {
    case SecurityClass::open: return QLatin1StringView("open");
    case SecurityClass::wep: return QLatin1StringView("wep");
    case SecurityClass::wpa: return QLatin1StringView("wpa");
    case SecurityClass::wpa2: return QLatin1StringView("wpa2");
    case SecurityClass::wpa3: return QLatin1StringView("wpa3");
    case SecurityClass::owe: return QLatin1StringView("owe");
    case SecurityClass::enterprise: return QLatin1StringView("enterprise");
    case SecurityClass::unknown: return QLatin1StringView("unknown");
    case SecurityClass::none: break;
    }
    return {};
}

std::optional<SecurityClass> security_class_named(QStringView name)
{
    const QString key = name.trimmed().toString().toLower();
    for (SecurityClass c : FILTER_SECURITY_CLASSES) {
        if (key == security_class_key(c))
            return c;
    }
    return std::nullopt;
}

QString security_class_label(SecurityClass c)
{
    switch (c) {
    case SecurityClass::open: return QCoreApplication::translate("SecurityClass", "Open");
    case SecurityClass::wep: return QCoreApplication::translate("SecurityClass", "WEP");
    case SecurityClass::wpa: return QCoreApplication::translate("SecurityClass", "WPA");
    case SecurityClass::wpa2: return QCoreApplication::translate("SecurityClass", "WPA2");
    case SecurityClass::wpa3: return QCoreApplication::translate("SecurityClass", "WPA3");
    case SecurityClass::owe: return QCoreApplication::translate("SecurityClass", "OWE");
    case SecurityClass::enterprise: return QCoreApplication::translate("SecurityClass", "Enterprise");
    case SecurityClass::unknown: return QCoreApplication::translate("SecurityClass", "Unknown");
    case SecurityClass::none: break;
    }
    return {};
}

}  // namespace skevlin
