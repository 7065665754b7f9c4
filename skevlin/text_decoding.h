// Reading survey text that is not all UTF-8: SSIDs are raw octets on the air, and phones
// write them as they come, so one field may hold Latin-1 or Windows-1252 bytes in an otherwise
// UTF-8 file. Such a field is read as Windows-1252; a file that is mostly not text is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace skevlin {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const char* p, std::size_t n);

// Appends the Windows-1252 reading of the bytes to `out`, in UTF-8: 0x80-0x9F as that code page
// has them (its five unassigned bytes as the C1 controls of the same number), every other
// byte as the Latin-1 character of that number.
void append_windows1252_as_utf8(std::string& out, const char* p, std::size_t n);

// Watches the input as it arrives: where sequences that are not UTF-8 begin, and whether the
// input still looks like text. Binary or compressed data (about every other byte begins an
// invalid sequence) is refused early: more than 256 invalid sequences, and more than one in 4
// of the bytes read so far. Text in a single-byte code page stays well below: a survey whose
// every SSID is Cyrillic in Windows-1251 has about one in 10.
class TextCheck {
public:
    // The next n bytes of the input, the first at offset `at`. False once the input no longer
    // looks like text.
    bool feed(const char* p, std::size_t n, std::uint64_t at);
    // The end of the input: a character cut short there is not UTF-8 either.
    bool finish();
    // Takes over from `later`, which was fed the bytes that follow this one's, starting after
    // an ASCII byte (where no character is cut); false as feed() would have been.
    bool absorb(const TextCheck& later);

    // Whether a sequence that is not UTF-8 begins in [begin, end) of the input. Only offsets
    // from the last drop_before() on are kept.
    bool has_invalid() const { return !_invalid.empty(); }
    bool invalid_in(std::uint64_t begin, std::uint64_t end) const;
    void drop_before(std::uint64_t offset);

    struct Utf8State {
        int need = 0;   // continuation bytes still to come
        unsigned char lo = 0x80, hi = 0xBF;
        std::uint64_t lead_at = 0;
    };

private:
    bool note_invalid(std::uint64_t offset);

    Utf8State _state;
    std::deque<std::uint64_t> _invalid;
    std::uint64_t _invalid_count = 0;
};

}  // namespace skevlin
