/*
 * Wraps PCRE2 behind Regex. The constructor compiles the pattern once with UTF, Unicode properties
 * and invalid-UTF tolerance, tries JIT, and stores the code and capture count in Impl. Each query
 * makes its own MatchData sized from the pattern, so a Regex keeps no per-match state between
 * calls. Impl::run makes every pcre2_match call: it retries without JIT when the JIT stack runs
 * out, and it throws on any error other than no-match. Impl::to_match copies the offsets into a
 * Match. replace_all calls pcre2_substitute directly and grows its output buffer when needed.
 */
#include "tavirel_api/core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace tavirel_api {
namespace {

// A negative count from pcre2_get_error_message (no text for the code, or a full buffer) falls
// back to "error <code>". Otherwise n is the message length without its terminating zero.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// This holder frees the match data on every exit path, including the throw in Impl::run. Copying
// is deleted so that two holders never free the same block.
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!md) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// Moves past one UTF-8 code point by skipping continuation bytes of the form 10xxxxxx. For
// example, at the start of "é" (0xC3 0xA9) it returns pos+2, so find_all never resumes inside a
// character.
std::size_t next_code_point(std::string_view s, std::size_t pos) {
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::uint32_t capture_count = 0;
  ~Impl() { pcre2_code_free(code); }

  // Runs one match; returns the pcre2 result (> 0 on a match, PCRE2_ERROR_NOMATCH when none).
  int run(std::string_view subject, std::size_t start, std::uint32_t options, MatchData& data) const {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options,
                         data.md, nullptr);
    // The JIT's small default stack can run out on deep patterns; the interpreter has no such limit.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       options | PCRE2_NO_JIT, data.md, nullptr);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) throw std::runtime_error("regular expression match failed: " + pcre2_message(rc));
    return rc;
  }

  Match to_match(std::string_view subject, MatchData& data) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
    Match m;
    m.begin = ov[0];
    m.end = ov[1];
    // There are capture_count+1 slots so that index 0 is the whole match. An unset group stays
    // nullopt, and Match::group turns that into an empty string.
    m.groups.resize(capture_count + 1);
    for (std::uint32_t i = 0; i <= capture_count; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) continue;
      m.groups[i] = std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
    return m;
  }
};

Regex::Regex(std::string_view pattern, bool caseless) : impl_(std::make_unique<Impl>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Invalid UTF-8 in a subject then simply fails to match instead of erroring.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                              nullptr);
  if (!impl_->code) {
    throw std::invalid_argument("invalid regular expression at offset " + std::to_string(offset) + ": " +
                                pcre2_message(error));
  }
  // JIT is an optimisation only; the interpreter gives the same results.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
  // to_match needs this count to size groups, so it is read only after compilation succeeds.
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->capture_count);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::full_match(std::string_view subject) const {
  MatchData data(impl_->code);
  // Anchoring at both ends makes the match span the whole subject: "a+b" fully matches "aab" but
  // not "xab".
  return impl_->run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, data) > 0;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
  // Start may equal the size so that a pattern matching empty text can still match at the very
  // end.
  if (start > subject.size()) return std::nullopt;
  MatchData data(impl_->code);
  if (impl_->run(subject, start, 0, data) <= 0) return std::nullopt;
  return impl_->to_match(subject, data);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  MatchData data(impl_->code);
  std::size_t pos = 0;
  bool after_empty = false;
  // The <= finds empty matches at the end. "x*" on "ab" yields three empty matches at 0, 1 and 2:
  // after each one, the anchored non-empty retry fails and pos advances one code point, and the
  // loop breaks at 2.
  while (pos <= subject.size()) {
    int rc;
    if (after_empty) {
      // After an empty match, first look for a non-empty one at the same place, then move
      // on by one code point.
      rc = impl_->run(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, data);
      if (rc <= 0) {
        if (pos >= subject.size()) break;
        pos = next_code_point(subject, pos);
        after_empty = false;
        continue;
      }
    } else {
      rc = impl_->run(subject, pos, 0, data);
      if (rc <= 0) break;
    }
    Match m = impl_->to_match(subject, data);
    // After a non-empty match, the next unanchored search starts at its end.
    after_empty = m.begin == m.end;
    pos = m.end;
    out.push_back(std::move(m));
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY;
  // The first buffer is a guess. With PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, a buffer that is too small
  // reports the size it needs, so three attempts leave room for one JIT fallback and one regrowth.
  std::string out(subject.size() + replacement.size() + 64, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    PCRE2_SIZE out_len = out.size();
    const int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                    options, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                    replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc >= 0) {
      // out_len is now the length written, without the terminating zero, so the spare bytes are
      // cut off.
      out.resize(out_len);
      return out;
    }
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT && !(options & PCRE2_NO_JIT)) {
      options |= PCRE2_NO_JIT;
      continue;
    }
    if (rc == PCRE2_ERROR_NOMEMORY) {
      // out_len now holds the size needed, including the terminating zero.
      out.assign(out_len, '\0');
      continue;
    }
    // Any other error, for example from the syntax of the replacement text, is raised as
    // invalid_argument.
    throw std::invalid_argument("regular expression replacement failed: " + pcre2_message(rc));
  }
  throw std::runtime_error("regular expression replacement failed: output size");
}

}  // namespace tavirel_api
