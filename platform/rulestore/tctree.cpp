// Summaries of a device's tree from tc's listings. An item is a line that
// starts in the first column with the indented lines after it (a u32 filter
// prints its matches below it). Items are normalised word by word, sorted
// (HTB prints its classes in hash order, which may change when a class is
// removed and added again) and hashed with FNV-1a, so the summary is the same
// on every architecture and in every build.
#include "tctree.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

namespace tctree {
namespace {

constexpr char kMagic[] = "orvi-tc-tree 1";

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The words of an item's first line that describe the tree. false for an
// item that is not part of what a reload decides.
bool Normalise(std::vector<std::string>* words) {
  std::vector<std::string>& w = *words;
  if (w.size() >= 3 && w[0] == "qdisc") {
    if (w[2] == "0:" || w[1] == "noop" || w[1] == "ingress" || w[1] == "clsact") return false;
  }
  static const char* const kWithValue[] = {"refcnt", "direct_packets_stat", "in_hw_count"};
  std::vector<std::string> kept;
  for (size_t i = 0; i < w.size(); ++i) {
    bool drop = w[i] == "not_in_hw" || w[i] == "in_hw";
    for (const char* key : kWithValue) {
      if (w[i] == key && i + 1 < w.size()) {
        drop = true;
        ++i;
      }
    }
    if (!drop) kept.push_back(w[i]);
  }
  w.swap(kept);
  return !w.empty();
}

uint64_t Fnv1a(uint64_t h, const std::string& text) {
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// "htb 1:" of "qdisc htb 1: root ...".
std::string KindAndHandle(const std::string& root) {
  std::vector<std::string> w = Words(root);
  return w.size() >= 3 ? w[1] + " " + w[2] : root;
}

}  // namespace

Summary Read(const std::string& text) {
  struct Item {
    std::vector<std::string> head;
    std::string rest;  // the indented lines, normalised
  };
  std::vector<Item> items;
  bool keep = false;  // the current item counts
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> w = Words(line);
    if (w.empty()) continue;
    if (line[0] != ' ' && line[0] != '\t') {
      keep = Normalise(&w);
      if (keep) items.push_back(Item{w, std::string()});
    } else if (keep) {
      items.back().rest += "\n " + Join(w);
    }
  }
  Summary s;
  std::vector<std::string> texts;
  for (const Item& item : items) {
    const std::string& kind = item.head[0];
    if (kind == "qdisc") {
      ++s.qdiscs;
      if (std::find(item.head.begin(), item.head.end(), "root") != item.head.end()) {
        s.root = Join(item.head);
      }
    } else if (kind == "class") {
      ++s.classes;
    } else if (kind == "filter") {
      // Those that classify or lead on; not the headers of a prio or its tables.
      for (const std::string& w : item.head) {
        if (w == "flowid" || w == "*flowid" || w == "link" || w == "classid") {
          ++s.filters;
          break;
        }
      }
    }
    texts.push_back(Join(item.head) + item.rest);
  }
  std::sort(texts.begin(), texts.end());
  s.hash = 0xcbf29ce484222325ULL;
  for (const std::string& t : texts) s.hash = Fnv1a(s.hash, t + "\n\n");
  return s;
}

std::string Format(const Summary& s) {
  char hash[32];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(s.hash));
  return std::string(kMagic) + "\nhash " + hash + "\nqdiscs " + std::to_string(s.qdiscs) +
         "\nclasses " + std::to_string(s.classes) + "\nfilters " + std::to_string(s.filters) +
         "\nroot " + s.root + "\n";
}

bool Parse(const std::string& text, Summary* out) {
  std::istringstream in(text);
  std::string magic, line;
  if (!std::getline(in, magic) || magic != kMagic) return false;
  Summary s;
  unsigned long long hash = 0;
  char extra = 0;
  const struct {
    const char* key;
    size_t* value;
  } counts[] = {{"qdiscs ", &s.qdiscs}, {"classes ", &s.classes}, {"filters ", &s.filters}};
  if (!std::getline(in, line) || std::sscanf(line.c_str(), "hash %16llx%c", &hash, &extra) != 1)
    return false;
  s.hash = hash;
  for (const auto& c : counts) {
    const std::string key = c.key;
    if (!std::getline(in, line) || line.compare(0, key.size(), key) != 0) return false;
    const std::string number = line.substr(key.size());
    if (number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *c.value = std::stoul(number);
  }
  if (!std::getline(in, line) || line.compare(0, 4, "root") != 0) return false;
  s.root = line.size() > 5 ? line.substr(5) : "";
  if (std::getline(in, line)) return false;
  *out = s;
  return true;
}

std::string Difference(const Summary& expected, const Summary& actual) {
  if (actual.root != expected.root) {
    if (actual.root.empty()) return "the kernel's default qdisc replaced the rules' tree";
    if (expected.root.empty()) return "a " + KindAndHandle(actual.root) + " qdisc was added";
    return "the root qdisc is " + KindAndHandle(actual.root) + ", not " +
           KindAndHandle(expected.root);
  }
  const struct {
    size_t expected, actual;
    const char* what;
  } counts[] = {{expected.classes, actual.classes, "classes"},
                {expected.filters, actual.filters, "filters"},
                {expected.qdiscs, actual.qdiscs, "qdiscs"}};
  for (const auto& c : counts) {
    if (c.expected != c.actual) {
      return std::to_string(c.actual) + " " + c.what + " instead of " + std::to_string(c.expected);
    }
  }
  if (actual.hash != expected.hash) return "a class, qdisc or filter was changed";
  return "";
}

}  // namespace tctree
