/*
 * Checks manifest XML and reads the requested execution level from it. xml_reader moves one
 * cursor, at_, through the text. At the top level it skips an optional BOM, the XML declaration,
 * comments and processing instructions, then parses exactly one root element and all its
 * descendants using a stack of open names. It calls the visitor once for each start tag, in
 * document order. manifest_problem runs the reader with no visitor. manifest_execution_level runs
 * it with a visitor that keeps the first level attribute it finds. builtin_manifest writes a
 * chosen level into the embedded manifest.
 */
#include "builder/executable/manifest.h"

#include <vector>

#include "builder/base/builtin_stub.h"
#include "builder/base/error.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

// A reader of the XML that manifests are written in: enough to tell a well-formed document
// from anything else, and to hand each element's name and attributes to a visitor. It
// knows no DTD, so a document that declares one is refused, as Windows' reader refuses it.
class xml_reader {
 public:
  using visitor = void (*)(void* context, std::string_view name,
                           const std::vector<std::pair<std::string_view, std::string_view>>& attributes);

  // The reader keeps a view of `text`, so the text must outlive it; `context` goes to the visitor
  // unchanged.
  xml_reader(std::string_view text, visitor visit, void* context) : text_(text), visit_(visit), context_(context) {}

  // Empty when the document is well formed and its root is <assembly>.
  std::string problem() {
    // The whole text is validated as UTF-8 first. After that, the byte scans below can treat any
    // byte with its high bit set as part of a name.
    if (!utf8_to_utf16(text_)) return "it is not valid UTF-8";
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    // "<?xml" counts as the declaration only when whitespace follows it. Any other "<?xml..." is
    // left to instruction(), which refuses the target "xml" itself.
    if (starts("<?xml") && at_ + 5 < text_.size() && is_space(text_[at_ + 5])) {
      if (!skip_past("?>")) return fault("an XML declaration that is never closed");
    }
    bool root_seen = false;
    // The comma operator skips whitespace before each end-of-text test, so trailing spaces and
    // newlines after the root are accepted.
    while (skip_spaces(), at_ < text_.size()) {
      if (starts("<!--")) {
        if (std::string problem = comment(); !problem.empty()) return problem;
      } else if (starts("<?")) {
        if (std::string problem = instruction(); !problem.empty()) return problem;
      } else if (starts("<!DOCTYPE")) {
        return fault("a document type declaration, which a manifest may not have");
      } else if (starts("<") && !root_seen) {
        size_t name_at = at_ + 1;
        if (std::string problem = element(); !problem.empty()) return problem;
        // element() has moved at_ past the whole element, so the root's name is measured again
        // from just after its '<'.
        std::string_view name = text_.substr(name_at, name_length(name_at));
        size_t colon = name.find(':');
        // A namespace prefix is ignored: for example, <asmv1:assembly> passes as <assembly>.
        if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) != "assembly") {
          return "its root element is <" + std::string(name) + ">, not <assembly>";
        }
        root_seen = true;
      } else {
        return fault(root_seen ? "something after the root element" : "text before the root element");
      }
    }
    if (!root_seen) return "it has no root element (<assembly>)";
    return "";
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  // A name starts with an ASCII letter, '_', ':' or any non-ASCII byte, and only later characters
  // may be digits, '-' or '.'. For example, "1a" is no name.
  static bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (c & 0x80) != 0;
  }
  static bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

  // substr clamps at the end of the text, so near the end the comparison is against a shorter
  // piece and fails.
  bool starts(std::string_view what) const { return text_.substr(at_, what.size()) == what; }
  void skip_spaces() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }
  // When `end` is absent, at_ stays where it was.
  bool skip_past(std::string_view end) {
    size_t found = text_.find(end, at_);
    if (found == std::string_view::npos) return false;
    at_ = found + end.size();
    return true;
  }
  // Returns 0 when `from` is past the end or cannot start a name; callers take an empty name as a
  // fault.
  size_t name_length(size_t from) const {
    if (from >= text_.size() || !is_name_start(text_[from])) return 0;
    size_t end = from + 1;
    while (end < text_.size() && is_name_char(text_[end])) ++end;
    return end - from;
  }
  std::string_view take_name() {
    size_t length = name_length(at_);
    std::string_view name = text_.substr(at_, length);
    at_ += length;
    return name;
  }
  // The line number counts the newlines before at_, so callers move at_ to the offending character
  // first.
  std::string fault(const std::string& what) const {
    size_t line = 1;
    for (size_t i = 0; i < at_ && i < text_.size(); ++i) line += text_[i] == '\n';
    return "line " + std::to_string(line) + ": " + what;
  }

  // XML forbids "--" inside a comment, so the first "--" after "<!--" must begin "-->". For
  // example, "<!-- a -- b -->" is refused.
  std::string comment() {
    size_t start = at_ + 4;
    size_t end = text_.find("--", start);
    if (end == std::string_view::npos) return fault("a comment that is never closed");
    if (text_.substr(end, 3) != "-->") return fault("'--' inside a comment");
    at_ = end + 3;
    return "";
  }

  // The target "xml" is refused in any letter case, because the declaration is valid only at the
  // very start, which problem() handles.
  std::string instruction() {
    at_ += 2;
    std::string_view target = take_name();
    if (target.empty()) return fault("a processing instruction without a name");
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l') {
      return fault("an XML declaration that is not at the start");
    }
    if (!skip_past("?>")) return fault("a processing instruction that is never closed");
    return "";
  }

  // Text up to `end` (a '<' or a quote): every '&' starts a reference that is known.
  std::string references(size_t from, size_t end) {
    for (size_t i = from; i < end; ++i) {
      if (text_[i] != '&') continue;
      // A ';' found beyond `end` lies outside this run of text, so it cannot close the reference.
      size_t semicolon = text_.find(';', i);
      if (semicolon == std::string_view::npos || semicolon > end) {
        at_ = i;
        return fault("an '&' that starts no reference (write &amp;)");
      }
      std::string_view ref = text_.substr(i + 1, semicolon - i - 1);
      bool known = ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos";
      // Character references take 1 to 6 digits, and only a lowercase 'x' marks hex. For example,
      // "&#x41;" is known, while "&#;" and "&#X41;" are not.
      if (!known && ref.size() > 1 && ref[0] == '#') {
        bool hex = ref[1] == 'x';
        std::string_view digits = ref.substr(hex ? 2 : 1);
        known = !digits.empty() && digits.size() <= 6 &&
                digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string_view::npos;
      }
      if (!known) {
        at_ = i;
        return fault("an unknown reference &" + std::string(ref) + ";");
      }
      i = semicolon;
    }
    return "";
  }

  // An element and everything inside it; at_ is on its '<'.
  std::string element() {
    // Holds the names of the elements still open; each pass of the outer loop handles one start
    // tag, so nesting needs no recursion.
    std::vector<std::string_view> open;
    for (;;) {
      // at_ is on a '<' that opens an element.
      ++at_;
      std::string_view name = take_name();
      if (name.empty()) return fault("a '<' that starts no element");
      std::vector<std::pair<std::string_view, std::string_view>> attributes;
      bool empty_element = false;
      for (;;) {
        size_t before = at_;
        skip_spaces();
        if (starts("/>")) {
          at_ += 2;
          empty_element = true;
          break;
        }
        if (starts(">")) {
          ++at_;
          break;
        }
        // Nothing was consumed since the last attribute, so no whitespace separates the next one,
        // as in <a b="1"c="2"> or <a $>.
        if (at_ == before) return fault("element <" + std::string(name) + "> is not closed properly");
        std::string_view attribute = take_name();
        if (attribute.empty()) return fault("a bad attribute in <" + std::string(name) + ">");
        skip_spaces();
        if (!starts("=")) return fault("attribute " + std::string(attribute) + " has no value");
        ++at_;
        skip_spaces();
        if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) {
          return fault("the value of attribute " + std::string(attribute) + " is not quoted");
        }
        char quote = text_[at_];
        size_t end = text_.find(quote, at_ + 1);
        if (end == std::string_view::npos) return fault("the value of attribute " + std::string(attribute) + " never ends");
        std::string_view value = text_.substr(at_ + 1, end - at_ - 1);
        // A '<' is not allowed inside an attribute value, even inside quotes.
        if (value.find('<') != std::string_view::npos) return fault("a '<' in the value of attribute " + std::string(attribute));
        if (std::string problem = references(at_ + 1, end); !problem.empty()) return problem;
        for (const auto& earlier : attributes) {
          if (earlier.first == attribute) return fault("attribute " + std::string(attribute) + " given twice");
        }
        attributes.emplace_back(attribute, value);
        at_ = end + 1;
      }
      // The attribute views point into text_, so the visitor must copy anything it keeps.
      if (visit_ != nullptr) visit_(context_, name, attributes);
      // An empty root such as <assembly/> is never pushed, so the loop below returns at once.
      if (!empty_element) open.push_back(name);
      // The content up to the next element that opens, or the closing tags.
      for (;;) {
        // Returns once the root is closed, with at_ just past its closing '>'.
        if (open.empty()) return "";
        size_t next = text_.find('<', at_);
        if (next == std::string_view::npos) return fault("element <" + std::string(open.back()) + "> is never closed");
        std::string_view run = text_.substr(at_, next - at_);
        // Character data may not contain "]]>" outside a CDATA section.
        if (run.find("]]>") != std::string_view::npos) return fault("']]>' in text");
        if (std::string problem = references(at_, next); !problem.empty()) return problem;
        at_ = next;
        if (starts("<!--")) {
          if (std::string problem = comment(); !problem.empty()) return problem;
        } else if (starts("<![CDATA[")) {
          // The contents of a CDATA section are not checked for references or markup.
          if (!skip_past("]]>")) return fault("a CDATA section that is never closed");
        } else if (starts("<?")) {
          if (std::string problem = instruction(); !problem.empty()) return problem;
        } else if (starts("</")) {
          at_ += 2;
          std::string_view closing = take_name();
          skip_spaces();
          if (!starts(">")) return fault("a closing tag that is not closed properly");
          if (closing != open.back()) {
            return fault("</" + std::string(closing) + "> closes <" + std::string(open.back()) + ">");
          }
          ++at_;
          open.pop_back();
        } else {
          // at_ is left on the child's '<'; the outer loop steps past it, and a '<' that is not
          // followed by a name is refused there.
          break;  // a child element
        }
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  visitor visit_;
  void* context_;
};

}  // namespace

bool is_execution_level(std::string_view level) {
  return level == "asInvoker" || level == "highestAvailable" || level == "requireAdministrator";
}

// With no visitor, the reader only checks the document's form.
std::string manifest_problem(std::string_view xml) { return xml_reader(xml, nullptr, nullptr).problem(); }

std::optional<std::string> manifest_execution_level(std::string_view xml) {
  std::optional<std::string> found;
  auto visit = [](void* context, std::string_view name,
                  const std::vector<std::pair<std::string_view, std::string_view>>& attributes) {
    auto& level = *static_cast<std::optional<std::string>*>(context);
    size_t colon = name.find(':');
    // Only the first requestedExecutionLevel, by its local name, counts. Once `level` is set,
    // every later element is ignored.
    if (level || (colon == std::string_view::npos ? name : name.substr(colon + 1)) != "requestedExecutionLevel") {
      return;
    }
    for (const auto& [attribute, value] : attributes) {
      // Duplicate attributes were already refused, so `level` is assigned at most once per
      // element. An element without a level attribute leaves `level` unset for a later one to
      // fill.
      if (attribute == "level") level = std::string(value);
    }
  };
  // A malformed document and a well-formed one without a level both give nullopt.
  if (!xml_reader(xml, visit, &found).problem().empty()) return std::nullopt;
  return found;
}

bytes builtin_manifest(std::string_view level) {
  std::string text(reinterpret_cast<const char*>(onefile_builtin_manifest), onefile_builtin_manifest_size);
  static constexpr std::string_view kDefault = "level=\"asInvoker\"";
  size_t at = text.find(kDefault);
  // The level is replaced by position, so asInvoker must appear exactly once in the embedded
  // manifest.
  if (at == std::string::npos || text.find(kDefault, at + 1) != std::string::npos) {
    throw error("the built-in manifest does not request asInvoker exactly once");
  }
  // The offset of 7 skips `level="`. The length is 17 - 8 = 9 characters, exactly "asInvoker", so
  // both quotes stay in place and `level` is inserted as given.
  text.replace(at + 7, kDefault.size() - 8, level);
  return bytes(text.begin(), text.end());
}

}  // namespace onefile
