#include "checkURL.h"

#include <re2/re2.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Log.h"

namespace {

std::vector<std::unique_ptr<RE2>> unlockList;
bool checkResult = false;

const char* const kUrlForm =
    "^https?:\\/\\/(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)){3})|"
    "(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])(\\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\\-]{0,61}"
    "[a-zA-Z0-9]))*))\\/?(:\\d+)?$";

RE2::Options matcherOptions(long maxMemory) {
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_never_capture(true);
    options.set_log_errors(false);
    options.set_max_mem(maxMemory);
    return options;
}

const RE2& urlForm() {
    static const RE2 form(kUrlForm, matcherOptions(8 << 20));
    return form;
}

std::string trimSpaces(const char* begin, const char* end) {
    while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    return std::string(begin, end);
}

// "*" is any run of characters other than white space, "." stands for itself.
std::string patternOf(const std::string& item) {
    std::string pattern;
    for (char c : item) {
        if (c == '*') pattern += "\\S*";
        else if (c == '.') pattern += "\\.";
        else pattern += c;
    }
    // The item matches the host with or without a trailing slash.
    std::string grouped = "(" + pattern;
    if (grouped.back() == '/') grouped.pop_back();
    grouped += "\\/?)";
    return grouped;
}

uint64_t saturatingProduct(uint64_t a, uint64_t b) {
    constexpr uint64_t kCeiling = uint64_t{1} << 40;
    if (a == 0 || b == 0) return 0;
    return a > kCeiling / b ? kCeiling : a * b;
}

// Reads "{n}", "{n,}" or "{n,m}" at text[at]; the count it repeats by and the index
// of its "}", or false when the brace is a plain character.
bool countedRepeat(const std::string& text, size_t at, uint64_t* count, size_t* close) {
    size_t i = at + 1;
    auto number = [&](uint64_t* value) {
        size_t start = i;
        *value = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            *value = saturatingProduct(*value, 10) + static_cast<uint64_t>(text[i] - '0');
            ++i;
        }
        return i > start;
    };
    uint64_t low = 0, high = 0;
    if (!number(&low)) return false;
    bool comma = i < text.size() && text[i] == ',';
    bool bounded = false;
    if (comma) {
        ++i;
        bounded = number(&high);
    }
    if (i >= text.size() || text[i] != '}') return false;
    *close = i;
    *count = !comma ? low : bounded ? (high > low ? high : low) : low + 1;
    if (*count == 0) *count = 1;
    return true;
}

// An upper bound of the atoms an item becomes once the matcher has expanded its
// counted repetitions: a sequence adds, a count multiplies what it follows. Only a
// bound: an odd spelling may make it larger than the truth, never smaller.
uint64_t repeatWeight(const std::string& pattern) {
    struct Frame {
        uint64_t total;
        uint64_t last;
    };
    std::vector<Frame> frames{{0, 0}};
    auto commit = [&]() {
        Frame& frame = frames.back();
        frame.total += frame.last;
        frame.last = 0;
    };
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            commit();
            frames.back().last = 1;
            ++i;
        } else if (c == '[') {
            commit();
            size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '^') ++j;
            if (j < pattern.size() && pattern[j] == ']') ++j;
            while (j < pattern.size() && pattern[j] != ']') j += pattern[j] == '\\' ? 2 : 1;
            i = j;
            frames.back().last = 1;
        } else if (c == '(') {
            commit();
            frames.push_back({0, 0});
        } else if (c == ')') {
            commit();
            uint64_t inner = frames.back().total;
            if (frames.size() > 1) frames.pop_back();
            frames.back().last = inner > 0 ? inner : 1;
        } else if (c == '{') {
            uint64_t count = 0;
            size_t close = 0;
            if (countedRepeat(pattern, i, &count, &close)) {
                frames.back().last = saturatingProduct(frames.back().last, count);
                i = close;
            } else {
                commit();
                frames.back().last = 1;
            }
        } else if (c == '|') {
            commit();
        } else if (c != '*' && c != '+' && c != '?') {
            commit();
            frames.back().last = 1;
        }
    }
    commit();
    while (frames.size() > 1) {
        uint64_t inner = frames.back().total;
        frames.pop_back();
        frames.back().total += inner;
    }
    return frames.back().total;
}

// Length of the host name of an origin already in URL form: between the scheme and
// the port or the trailing "/".
size_t hostLength(const std::string& origin) {
    size_t start = origin.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = origin.find_first_of(":/", start);
    return (end == std::string::npos ? origin.size() : end) - start;
}

void refuseItem(const std::string& item, const char* reason) {
    // An overlong item is logged by its head: the log line is for finding it, not keeping it.
    std::string shown = item.size() > 80 ? item.substr(0, 80) + "..." : item;
    logWarning("Url check item refused: ", (shown + " (" + reason + ")").c_str());
}

// The items of a domain list, trimmed and with the suffix and continuation forms
// completed; empty pieces are dropped. Pieces past the item bound are only counted.
std::vector<std::string> splitItems(const char* list, size_t* past) {
    std::vector<std::string> items;
    *past = 0;
    const char* piece = list;
    for (;;) {
        const char* end = std::strchr(piece, ';');
        if (!end) end = piece + std::strlen(piece);
        std::string item = trimSpaces(piece, end);
        if (!item.empty() && item.front() == '.') item.insert(item.begin(), '*');
        if (!item.empty() && item.back() == '.') item.push_back('*');
        if (!item.empty()) {
            if (items.size() < kMaxDomainItems) items.push_back(std::move(item));
            else ++*past;
        }
        if (!*end) break;
        piece = end + 1;
    }
    return items;
}

}  // namespace

void setUnlockURL(const char* domainList) {
    if (!domainList) {
        REPORT_NULL("inputDomainList");
        return;
    }
    try {
        size_t past = 0;
        std::vector<std::string> items = splitItems(domainList, &past);
        logNormal("Enable url check list", "");
        checkResult = false;

        std::vector<std::unique_ptr<RE2>> matchers;
        int spent = 0;
        for (const std::string& item : items) {
            logNormal("Url check list: ", item.c_str());
            if (item.size() > kMaxDomainItemLength) {
                refuseItem(item, "too long");
                continue;
            }
            std::string pattern = patternOf(item);
            if (repeatWeight(pattern) > kMaxItemRepeatWeight) {
                refuseItem(item, "repetition too large");
                continue;
            }
            // Past the budget nothing more is compiled: compiling is the cost being bounded.
            if (spent >= kListProgramBudget) {
                refuseItem(item, "list too complex");
                continue;
            }
            auto matcher = std::make_unique<RE2>(pattern, matcherOptions(kItemMatcherMemory));
            if (!matcher->ok()) {
                refuseItem(item, matcher->error().c_str());
                continue;
            }
            spent += matcher->ProgramSize();
            if (spent > kListProgramBudget) {
                refuseItem(item, "list too complex");
                continue;
            }
            matchers.push_back(std::move(matcher));
        }
        if (past > 0) logWarningNumber("Url check items past the limit, dropped: ", static_cast<int32_t>(past));
        unlockList = std::move(matchers);
    } catch (const std::exception& e) {
        logWarning("setUnlockURL exception: ", e.what());
    } catch (...) {
        logWarning("setUnlockURL exception: ", "Unknown exception");
    }
}

void unlock(const char* origin) {
    if (!origin) {
        REPORT_NULL("domain");
        return;
    }
    try {
        const std::string input(origin);
        if (input.size() > kMaxOriginLength || !RE2::FullMatch(input, urlForm()) ||
            hostLength(input) > kMaxHostLength) {
            logWarning("[Warning] ", "Input domain is not url");
            return;
        }
        if (checkResult || unlockList.empty()) return;
        logNormal("Unlock original domain input: ", origin);

        std::string host = input;
        static const RE2 scheme("https?:\\/\\/", matcherOptions(1 << 20));
        RE2::GlobalReplace(&host, scheme, "");
        size_t colon = host.find(':');
        if (colon != std::string::npos) host.erase(colon);

        for (const std::unique_ptr<RE2>& item : unlockList) {
            if (RE2::FullMatch(host, *item)) {
                checkResult = true;
                break;
            }
        }
    } catch (const std::exception& e) {
        logWarning("unlock exception: ", e.what());
    } catch (...) {
        logWarning("unlock exception: ", "Unknown exception");
    }
}

bool unlockResult() { return checkResult; }

void clearUnlockURL() { unlockList.clear(); }

size_t unlockURLCount() { return unlockList.size(); }
