// The texts of the menus in the user's language, from the language files compiled into the
// program ("langs/<code>.json": English and Chinese; other languages show the English texts).
#pragma once

#include <string>
#include <string_view>

namespace varnix::window {

// The base language (lower-case ISO 639 code) of the user's first preferred language; "en" when
// the system names none.
std::string GetLocale();
// The text of `key` in the language of GetLocale, else in English, else the key itself.
std::string GetLocaleData(std::string_view key);

// The base language of a language tag or locale name ("zh-Hans-CN", "de_DE.UTF-8" -> "zh", "de");
// empty for none ("", "C", "POSIX").
std::string BaseLanguage(std::string_view tag);

}  // namespace varnix::window
