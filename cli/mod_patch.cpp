#include "cli/mod_patch.h"

#include "base/utf8.h"
#include "cli/tool.h"

namespace tool {
namespace {

// Whether text holds a UTF-16 surrogate that is not half of a pair (with a
// 32-bit wchar_t, any surrogate at all).
bool HoldsLoneSurrogate(const std::wstring& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t c = static_cast<uint32_t>(text[i]);
    if (c < 0xD800 || c >= 0xE000) continue;
    const bool pair = sizeof(wchar_t) == 2 && c < 0xDC00 && i + 1 < text.size() &&
                      static_cast<uint32_t>(text[i + 1]) >= 0xDC00 && static_cast<uint32_t>(text[i + 1]) < 0xE000;
    if (!pair) return true;
    ++i;
  }
  return false;
}

}  // namespace

std::vector<Option> WithInfoOptions(std::vector<Option> options) {
  options.push_back({"--name", nullptr, "TEXT", "the patch's name, kept in it for 'show'"});
  options.push_back({"--version", nullptr, "TEXT", "the patch's version, kept in it"});
  options.push_back({"--author", nullptr, "TEXT", "who made the patch, kept in it"});
  options.push_back({"--description", nullptr, "TEXT", "what the patch does, kept in it"});
  return options;
}

PatchInfo InfoFrom(const Invocation& in) {
  PatchInfo info;
  const std::pair<const char*, std::string*> texts[] = {
      {"--name", &info.name}, {"--version", &info.version}, {"--author", &info.author},
      {"--description", &info.description}};
  for (const auto& [option, text] : texts) {
    const std::wstring given = in.Value(option);
    *text = WideToUtf8(given);
    // A lone surrogate (a Windows command line may hold one) has no UTF-8
    // form; the conversion would put U+FFFD in its place.
    std::string fault = InfoTextFault(*text, text == &info.description);
    if (fault.empty() && HoldsLoneSurrogate(given)) fault = "is not UTF-8 (it holds a lone UTF-16 surrogate)";
    if (!fault.empty())
      throw UsageError(std::string(option) + " '" + *text + "' " + fault +
                       ": a patch's texts are UTF-8 without control characters (a description may hold line "
                       "ends); nothing was written");
  }
  return info;
}

}  // namespace tool
