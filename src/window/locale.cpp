#include "window/locale.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "window/assets.h"

namespace varnix::window {
namespace {

using Texts = std::map<std::string, std::string, std::less<>>;

// A language's texts, or nothing when its file is missing or not a JSON object of texts.
std::optional<Texts> LoadLanguage(const std::string& code) {
  auto wanted = "langs/" + code + ".json";
  for (const auto& file : EmbeddedLangs()) {
    if (file.path != wanted) continue;
    auto doc = nlohmann::json::parse(file.data, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    Texts texts;
    for (const auto& [key, text] : doc.items()) {
      if (!text.is_string()) return std::nullopt;
      texts.emplace(key, text.get<std::string>());
    }
    return texts;
  }
  return std::nullopt;
}

// A language's texts, loaded on first use and kept (an empty table for a language without a file).
const Texts& TextsOf(const std::string& language) {
  static std::mutex mutex;
  static std::map<std::string, Texts> table;
  std::lock_guard lock(mutex);
  auto known = table.find(language);
  if (known == table.end()) {
    known = table.emplace(language, LoadLanguage(language).value_or(Texts{})).first;
  }
  return known->second;  // entries of a std::map stay where they are
}

std::optional<std::string> Lookup(const std::string& language, std::string_view key) {
  const auto& texts = TextsOf(language);
  auto text = texts.find(key);
  if (text == texts.end()) return std::nullopt;
  return text->second;
}

// The user's preferred languages, in order, as the environment gives them.
std::vector<std::string> PreferredLanguages() {
  std::vector<std::string> languages;
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    std::string_view rest = list;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      if (auto item = rest.substr(0, colon); !item.empty()) languages.emplace_back(item);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      languages.emplace_back(value);
      break;
    }
  }
  return languages;
}

}  // namespace

std::string BaseLanguage(std::string_view tag) {
  auto end = tag.find_first_of("-_.@");
  auto base = std::string(tag.substr(0, end));
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (base == "c" || base == "posix") return {};
  return base;
}

std::string GetLocale() {
  auto languages = PreferredLanguages();
  if (languages.empty()) return "en";
  auto base = BaseLanguage(languages.front());
  return base.empty() ? "en" : base;
}

std::string GetLocaleData(std::string_view key) {
  if (auto text = Lookup(GetLocale(), key)) return *text;
  if (auto text = Lookup("en", key)) return *text;
  return std::string(key);
}

}  // namespace varnix::window
