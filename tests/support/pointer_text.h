// Pointers in printed text ("0x" and 16 hex digits) change from run to run;
// tests replace them before comparing.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace tamro_test {

// Replaces every "0x" followed by 16 lower-case hex digits: a null pointer by
// `null_text`, any other by `other_text`.
inline std::string replace_pointers(std::string text, std::string_view null_text,
                                    std::string_view other_text) {
    constexpr std::size_t width = 18;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool pointer = text.compare(i, 2, "0x") == 0 && i + width <= text.size();
        for (std::size_t k = i + 2; pointer && k < i + width; ++k) {
            const auto c = static_cast<unsigned char>(text[k]);
            pointer = std::isdigit(c) != 0 || (c >= 'a' && c <= 'f');
        }
        if (!pointer) {
            out.push_back(text[i++]);
            continue;
        }
        const bool null = text.compare(i, width, "0x0000000000000000") == 0;
        out.append(null ? null_text : other_text);
        i += width;
    }
    return out;
}

} // namespace tamro_test
