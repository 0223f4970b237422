/*
 * Supplies the categorisation rules and the always-active pattern, both read from server settings.
 * get_classes asks fetch_server_classes for the list and turns it into path and rule pairs; an
 * empty list sends it to builtin_classes, so a failed fetch and an unset setting lead to the same
 * rules. The cached entry is the state threads share: it is read under a shared lock and replaced
 * under an exclusive one.
 */
#include "notify/classes.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "notify/logging.h"
#include "platform/log.h"

namespace qx::notify {
namespace {

client::ClassRule regex_class(std::vector<std::string> path, std::string regex,
                              bool ignore_case = false) {
  return {std::move(path), client::CategorySpec{"regex", std::move(regex), ignore_case}};
}

// Whether the code point at `i` is white space; sets `next` past it.
bool white_at(const std::string& s, int32_t i, int32_t& next) {
  UChar32 c = 0;
  next = i;
  // U8_NEXT moves `next` past the sequence and gives a negative value for ill-formed UTF-8, which
  // thus counts as text and is kept by the trim.
  U8_NEXT(s.data(), next, static_cast<int32_t>(s.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}

std::string trim_unicode(const std::string& s) {
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  int32_t next = 0;
  while (begin < n && white_at(s, begin, next)) begin = next;
  int32_t end = begin;
  // `end` follows the last character that is not white, so inner blanks survive: for " a b " begin
  // is 1, end becomes 2 and then 4, and "a b" is returned. A blank string leaves both at its
  // length and gives "".
  for (int32_t i = begin; i < n;) {
    bool white = white_at(s, i, next);
    i = next;
    if (!white) end = i;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace

const std::vector<client::ClassRule>& builtin_classes() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const auto* classes = new std::vector<client::ClassRule>{
      regex_class({"Work"}, "Google Docs|libreoffice|ReText"),
      regex_class({"Work", "Programming"},
                  "GitHub|Stack Overflow|BitBucket|Gitlab|vim|Spyder|kate|Ghidra|Scite"),
      regex_class({"Work", "Programming", "Quorvix"}, "Quorvix|qx-", true),
      regex_class({"Work", "Image"}, "Gimp|Inkscape"),
      regex_class({"Work", "Video"}, "Kdenlive"),
      regex_class({"Work", "Audio"}, "Audacity"),
      regex_class({"Work", "3D"}, "Blender"),
      regex_class({"Media", "Games"}, "Minecraft|RimWorld"),
      regex_class({"Media", "Video"}, "YouTube|Plex|VLC"),
      regex_class({"Media", "Social Media"}, "reddit|Facebook|Twitter|Instagram|devRant", true),
      regex_class({"Media", "Music"}, "Spotify|Deezer", true),
      regex_class({"Comms", "IM"},
                  "Messenger|Telegram|Signal|WhatsApp|Rambox|Slack|Riot|Discord|Nheko"),
      regex_class({"Comms", "Email"}, "Gmail|Thunderbird|mutt|alpine"),
  };
  return *classes;
}

std::vector<ClassSetting> ClassCache::fetch_server_classes() {
  {
    SharedLock lock(mu_);
    // duration_cast drops the fraction: at 299.9 s the entry still serves, at 300 s the server is
    // asked again.
    if (entry_ && std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - entry_->fetched) <
                      kClassCacheLifetime) {
      return entry_->classes;
    }
  }
  std::vector<ClassSetting> classes;
  auto value = api_.get_setting("classes");
  if (!value) {
    log::warn(kNotifyTarget, "Failed to get classes from server");
  } else if (!value->is_null()) {
    auto read = classes_from_json(*value);
    if (read) {
      classes = std::move(*read);
    } else {
      log::warn(kNotifyTarget, "Failed to deserialize classes setting: {}", read.error());
    }
  }
  MutexLock lock(mu_);
  entry_ = Entry{clock_.now(), classes};
  return classes;
}

std::vector<client::ClassRule> ClassCache::get_classes() {
  std::vector<ClassSetting> server = fetch_server_classes();
  if (server.empty()) return builtin_classes();
  std::vector<client::ClassRule> rules;
  rules.reserve(server.size());
  // `server` is this call's own copy, so moving out of it leaves the cached entry intact.
  for (auto& c : server) rules.emplace_back(std::move(c.name), std::move(c.rule));
  return rules;
}

std::optional<std::string> fetch_always_active_pattern(const ServerApi& api) {
  auto value = api.get_setting("always_active_pattern");
  if (!value) {
    log::warn(kNotifyTarget, "Failed to fetch always_active_pattern: {}", value.error());
    return std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  std::string trimmed = trim_unicode(value->get<std::string>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace qx::notify
