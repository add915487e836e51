// Received mails: header fields, subject commands, parameter lines and the attached
// update file. See mail_parse.h.

#include "notify/mail_parse.h"

#include "core/utils_text.h"

#include <cctype>
#include <cstring>
#include <unistd.h>

namespace {

// A logical header (its continuation lines joined) is kept up to this length.
constexpr size_t HeaderLineMax = 2048;
// Lines of one mail's header block taken at most.
constexpr int HeaderLinesMax = 4096;
// Bytes an update file may have.
constexpr int64_t AttachmentMax = 64LL * 1024 * 1024;

// Bytes below space and DEL count as control characters. headerValue and bare header parameters
// stop at the first one, so a trailing CR ends a value.
bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Callers check isxdigit first, so a letter is lowered and offset from 'a' to give 10 to 15; for
// example 'B' becomes 'b' and 'b' - 'a' + 10 gives 11.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10) & 0xf;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Lengths must match before any byte is compared, so "cmd:" does not equal "cmd:x". Each byte is
// compared after tolower.
bool equalsNoCase(const std::string &a, const char *b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Finds the text case-insensitively; npos when absent.
size_t findNoCase(const std::string &hay, const char *needle, size_t from = 0) {
    // An empty needle, or a haystack shorter than the needle, finds nothing. Otherwise every start
    // position from `from` is tried.
    size_t n = std::strlen(needle);
    if (n == 0 || hay.size() < n) return std::string::npos;
    for (size_t i = from; i + n <= hay.size(); i++) {
        size_t j = 0;
        while (j < n && std::tolower(static_cast<unsigned char>(hay[i + j])) ==
                            std::tolower(static_cast<unsigned char>(needle[j])))
            j++;
        if (j == n) return i;
    }
    return std::string::npos;
}

// A word ends at a blank, "/", ";", CR, LF, tab or the end.
bool isWordEnd(char c) {
    return c == ' ' || c == '/' || c == ';' || c == '\r' || c == '\n' || c == '\t' || c == '\0';
}

// Leading blanks are skipped and the word runs to the next isWordEnd character. For "
// multipart/mixed; boundary=x" this returns "multipart", which is how the major content type and
// the transfer encoding are read.
std::string firstWord(const std::string &value) {
    size_t i = 0;
    while (i < value.size() && isBlank(value[i]))
        i++;
    size_t start = i;
    while (i < value.size() && !isWordEnd(value[i]))
        i++;
    return value.substr(start, i - start);
}

// The value of a "key=" parameter of a header (quotes dropped), "" when absent. A
// quoted value ends at its closing quote, a bare one at ";", a blank or a control.
std::string headerParameter(const std::string &value, const char *key) {
    size_t at = 0;
    size_t keyLength = std::strlen(key);
    while ((at = findNoCase(value, key, at)) != std::string::npos) {
        // The key must start a parameter: after ";" or a blank.
        if (at == 0 || value[at - 1] == ';' || isBlank(value[at - 1])) break;
        // A hit inside a longer word is passed over. In "xname=a; name=b" the hit at index 1
        // follows 'x', so the search resumes after it and takes the hit after the blank.
        at += keyLength;
    }
    if (at == std::string::npos) return "";
    size_t i = at + keyLength;
    std::string out;
    // A quoted value runs to its closing quote, or to the end when no closing quote follows.
    // Either form is capped at 1024 characters.
    if (i < value.size() && value[i] == '"') {
        for (i++; i < value.size() && value[i] != '"' && out.size() < 1024; i++)
            out += value[i];
    } else {
        for (; i < value.size() && value[i] != ';' && !isBlank(value[i]) &&
               !isControl(static_cast<unsigned char>(value[i])) && out.size() < 1024;
             i++)
            out += value[i];
    }
    return out;
}

// What the content headers of a mail or a part say.
struct Content {
    // A part with no Content-Type header keeps MailNone, which the body readers treat like text.
    int type = MailNone;
    int encoding = MailNone;
    std::string boundary;
    std::string name;
};

int contentTypeOf(const std::string &word) {
    if (equalsNoCase(word, "text")) return MailText;
    if (equalsNoCase(word, "application")) return MailApplication;
    if (equalsNoCase(word, "multipart")) return MailMultipart;
    if (equalsNoCase(word, "image")) return MailImage;
    return MailNone;
}

int encodingOf(const std::string &word) {
    if (equalsNoCase(word, "7bit")) return Mail7bit;
    if (equalsNoCase(word, "8bit")) return Mail8bit;
    if (equalsNoCase(word, "base64")) return MailBase64;
    if (equalsNoCase(word, "quoted-printable")) return MailQuotedPrintable;
    return MailNone;
}

// A boundary may hold the printable characters but the quote, 2 to 127 of them.
bool usableBoundary(const std::string &b) {
    // The size and character checks keep a boundary usable as a literal delimiter line. Blanks,
    // controls and the quote are refused.
    if (b.size() < 2 || b.size() > MailFieldMax) return false;
    for (unsigned char c : b)
        if (c < 0x21 || c > 0x7e || c == '"') return false;
    return true;
}

std::string cut(const std::string &text, size_t max) {
    return text.size() > max ? text.substr(0, max) : text;
}

// One logical header line: "Name: value". Content headers go into content; the
// mail's own fields into mail when given.
void headerField(const std::string &line, Content &content, MailHeaders *mail) {
    // The name is everything before the first colon and is not trimmed, so "Subject :" matches no
    // field. Lines without a colon, or starting with one, are ignored.
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return;
    std::string name = line.substr(0, colon);
    std::string rest = line.substr(colon + 1);
    // The content headers are handled even when mail is null, so part headers reuse this function
    // for their own type and encoding.
    if (equalsNoCase(name, "Content-Type")) {
        content.type = contentTypeOf(firstWord(rest));
        if (content.type == MailMultipart) {
            content.boundary = headerParameter(rest, "boundary=");
            // A multipart without a usable boundary is downgraded to MailNone, so it is read as a
            // single body rather than split.
            if (!usableBoundary(content.boundary)) {
                content.boundary.clear();
                content.type = MailNone;
            }
        } else if (content.type == MailApplication || content.type == MailImage) {
            content.name = headerValue(headerParameter(rest, "name="));
        }
        return;
    }
    if (equalsNoCase(name, "Content-Transfer-Encoding")) {
        content.encoding = encodingOf(firstWord(rest));
        return;
    }
    // Parts pass null, so a part's From, Date or Subject never overwrites the mail's own fields.
    if (mail == nullptr) return;
    if (equalsNoCase(name, "From")) {
        std::string value = headerValue(rest);
        // For "Joe <a@b>" the sender becomes "a@b". Without a '<' before the last '>', the whole
        // trimmed value is kept.
        size_t lt = value.find('<');
        size_t gt = value.rfind('>');
        mail->from = (lt != std::string::npos && gt != std::string::npos && lt < gt)
                         ? value.substr(lt + 1, gt - lt - 1)
                         : value;
    } else if (equalsNoCase(name, "Date")) {
        mail->date = headerValue(rest);
    } else if (equalsNoCase(name, "Subject")) {
        mail->subject = headerValue(rest);
    } else if (equalsNoCase(name, "Auto-Submitted")) {
        mail->autoSubmitted = headerValue(rest);
    }
}

// Collects the header lines of a mail or a part (continuation lines joined) and hands
// each logical line to headerField once it is complete.
class HeaderReader {
public:
    HeaderReader(Content &content, MailHeaders *mail) : content_(content), mail_(mail) {}
    // A line starting with a blank continues the pending header: its own leading blanks are
    // dropped and one space joins it. A continuation with nothing pending is dropped.
    void line(const std::string &text) {
        if (!text.empty() && isBlank(text[0])) {
            if (!pending_.empty() && pending_.size() < HeaderLineMax) {
                size_t i = 0;
                while (i < text.size() && isBlank(text[i]))
                    i++;
                pending_ += ' ';
                // Before the space is added, pending_ is below HeaderLineMax, so the length
                // argument cannot wrap. If pending_ held 2047 bytes, it reaches 2048 with the
                // space and nothing more is taken.
                pending_ += text.substr(i, HeaderLineMax - pending_.size());
            }
            return;
        }
        // A header is parsed only when the next non-continuation line arrives. Callers must
        // therefore call finish() after the last header line.
        finish();
        pending_ = cut(text, HeaderLineMax);
    }
    void finish() {
        // finish clears pending_, so calling it twice parses nothing twice.
        if (!pending_.empty()) headerField(pending_, content_, mail_);
        pending_.clear();
    }

private:
    Content &content_;
    MailHeaders *mail_;
    std::string pending_;
};

// The multipart delimiters in force: a line "--<boundary>" opens a part of that level,
// "--<boundary>--" closes the level.
class Delimiters {
public:
    // The stack is seeded from the mail's stored boundaries and is capped at MailBoundaryDepth
    // levels.
    explicit Delimiters(const MailHeaders &mail) {
        for (int i = 0; i < mail.depth && i < MailBoundaryDepth; i++)
            push(mail.boundaries[i]);
    }
    bool push(const std::string &b) {
        // A full stack or an empty boundary is refused. Callers ignore the result, so delimiters
        // of a level that was not pushed are never matched.
        if (depth_ >= MailBoundaryDepth || b.empty()) return false;
        stack_[depth_++] = b;
        return true;
    }
    int depth() const { return depth_; }
    // The level (0 outermost) the line delimits, -1 when none; closing as found. An
    // outer delimiter ends the inner levels.
    int match(const std::string &line, bool &closing) {
        if (line.size() < 2 || line[0] != '-' || line[1] != '-') return -1;
        // Levels are tried from innermost to outermost.
        for (int i = depth_ - 1; i >= 0; i--) {
            const std::string &b = stack_[i];
            // When the line is shorter than "--" plus the boundary, the compared substring is
            // shorter and so unequal.
            if (line.compare(2, b.size(), b) != 0) continue;
            size_t at = 2 + b.size();
            closing = line.compare(at, 2, "--") == 0;
            if (closing) at += 2;
            while (at < line.size() && isBlank(line[at]))
                at++;
            // Only blanks may follow the boundary or its closing "--", so "--b x" is not a
            // delimiter.
            if (at != line.size()) continue;
            // With a stack of {A, B}, "--A" returns 0 and leaves depth 1, which drops B. "--A--"
            // returns 0 and leaves depth 0.
            depth_ = closing ? i : i + 1;
            return i;
        }
        return -1;
    }

private:
    std::string stack_[MailBoundaryDepth];
    int depth_ = 0;
};

// Base64 into a descriptor: characters outside the alphabet are skipped, "=" ends a
// group early (its whole bytes count), and so does the end of the part.
class Base64Writer {
public:
    // feed gathers alphabet digits four at a time into group_, and endGroup decodes each group
    // into out_. flush writes out_ to the descriptor when room runs short and at finish, and
    // total_ counts every byte flushed.
    explicit Base64Writer(int fd) : fd_(fd) {}
    bool feed(const std::string &text) {
        for (char c : text) {
            // '=' decodes whatever digits the group holds so far. Later digits start a new group.
            if (c == '=') {
                if (!endGroup()) return false;
            } else if (base64Digit(c)) {
                group_[inGroup_++] = c;
                if (inGroup_ == sizeof group_ && !endGroup()) return false;
            }
        }
        return true;
    }
    // Writes what is left, a short last group included.
    bool finish() { return endGroup() && flush(); }

private:
    bool endGroup() {
        // A group yields at most 3 bytes, so the buffer is flushed before a decode could overrun
        // its 4096 bytes.
        if (used_ + 3 > sizeof out_ && !flush()) return false;
        used_ += base64DecodeDigits(group_, inGroup_, reinterpret_cast<uint8_t *>(out_) + used_);
        inGroup_ = 0;
        return true;
    }
    bool flush() {
        if (used_ == 0) return true;
        total_ += used_;
        // The size limit is checked before the chunk is written. Bytes from earlier flushes stay
        // on the descriptor when this fails.
        if (total_ > AttachmentMax) return false;
        size_t done = 0;
        while (done < used_) {
            ssize_t n = ::write(fd_, out_ + done, used_ - done);
            // Short writes are retried from where they stopped. A zero or negative result fails
            // the whole attachment.
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        used_ = 0;
        return true;
    }
    int fd_;
    char group_[4];
    size_t inGroup_ = 0;
    char out_[4096];
    size_t used_ = 0;
    int64_t total_ = 0;
};

// Only the length is checked, so a configured TAN that is not 16 characters long is never accepted
// by either command.
bool tanUsable(const std::string &tan) {
    return tan.size() == 16;
}

// A "TAN = value" line: the value, or false when the line is no such line.
bool tanLine(const std::string &line, std::string &value) {
    // "TAN" may sit anywhere in the line, but only blanks may lie between it and '='. "  tan =
    // 1234" gives "1234", while "tank=1" fails because of the 'k'.
    size_t at = findNoCase(line, "TAN");
    if (at == std::string::npos) return false;
    size_t eq = line.find('=', at + 3);
    if (eq == std::string::npos) return false;
    for (size_t i = at + 3; i < eq; i++)
        if (!isBlank(line[i])) return false;
    size_t v = eq + 1;
    while (v < line.size() && isBlank(line[v]))
        v++;
    if (v >= line.size()) return false;
    // The value keeps everything after the leading blanks, trailing characters included.
    value = line.substr(v);
    return true;
}

} // namespace

// Leading blanks are skipped, and the value ends at the first control character or after
// MailFieldMax characters.
std::string headerValue(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        i++;
    size_t end = i;
    while (end < text.size() && !isControl(static_cast<unsigned char>(text[end])) && end - i < MailFieldMax)
        end++;
    return text.substr(i, end - i);
}

// Reads header lines until the blank line, at most HeaderLinesMax of them. Without stopAtBlank, it
// then drains the source to its end. Returns whether any line was read at all.
bool parseMailHeaders(const LineSource &source, MailHeaders &mail, bool stopAtBlank) {
    Content content;
    HeaderReader reader(content, &mail);
    std::string line;
    bool any = false;
    bool inHeader = true;
    // Once the header block has ended, the `|| !inHeader` clause lifts the line cap, so only the
    // source's end stops the loop.
    for (int lines = 0; lines < HeaderLinesMax || !inHeader; lines++) {
        if (source(line) < 0) break;
        any = true;
        if (!inHeader) continue; // after the header block: read to the end
        if (line.empty()) {
            inHeader = false;
            if (stopAtBlank) break;
            continue;
        }
        reader.line(line);
    }
    // The last header has no following line to flush it, so finish() is needed here.
    reader.finish();
    mail.contentType = content.type;
    mail.transferEncoding = content.encoding;
    mail.depth = 0;
    // Only the top-level boundary is stored. depth stays 0 for other types, which both body
    // readers test before looking for parts.
    if (content.type == MailMultipart) mail.boundaries[mail.depth++] = content.boundary;
    if (content.type == MailApplication || content.type == MailImage) mail.attachName = content.name;
    // The command is derived after all headers are read, so the Subject's position in the header
    // does not matter.
    mail.command = subjectCommand(mail.subject, mail.ack, mail.isCommand);
    return any;
}

// Words are split on blanks, '/', CR, LF and tab, while ';' stays inside a word. The first word
// must be "re:", giving a reply, or "cmd:". A later "ack" sets ack and is not counted, and a
// second "cmd:" voids the command. Only the first two of at most four words choose the result.
// "Cmd: ACK get/status" gives ack true and MailCmdGetStatus.
int subjectCommand(const std::string &subject, bool &ack, bool &isCommand) {
    ack = false;
    isCommand = false;
    std::string words[4];
    int count = 0;
    size_t i = 0;
    bool first = true;
    while (i < subject.size()) {
        while (i < subject.size() && isWordEnd(subject[i]) && subject[i] != ';')
            i++;
        if (i >= subject.size()) break;
        size_t start = i;
        // Because ';' does not end a word here, "get;status" is a single word and matches nothing.
        while (i < subject.size() && !(isWordEnd(subject[i]) && subject[i] != ';'))
            i++;
        std::string word = subject.substr(start, i - start);
        if (first) {
            first = false;
            if (equalsNoCase(word, "re:")) return MailCmdReply;
            if (!equalsNoCase(word, "cmd:")) return MailCmdNone;
            isCommand = true;
            continue;
        }
        if (equalsNoCase(word, "ack")) {
            ack = true;
            continue;
        }
        if (equalsNoCase(word, "cmd:")) return MailCmdNone;
        if (count < 4) words[count++] = word;
    }
    if (!isCommand || count == 0) return MailCmdNone;
    const std::string &w = words[0];
    // With only one word, x is empty, so only "erase", "print" and "printa" can still succeed.
    const std::string &x = count > 1 ? words[1] : std::string();
    if (equalsNoCase(w, "get")) {
        if (equalsNoCase(x, "status")) return MailCmdGetStatus;
        if (equalsNoCase(x, "servicepage")) return MailCmdServicePage;
        if (equalsNoCase(x, "parameters")) return MailCmdGetParameters;
        if (equalsNoCase(x, "hidden")) return MailCmdGetHidden;
        if (equalsNoCase(x, "jobhistory")) return MailCmdJobHistory;
        if (equalsNoCase(x, "filelist")) return MailCmdFileList;
        if (equalsNoCase(x, "pagecounter")) return MailCmdPageCounter;
        return MailCmdNone;
    }
    if (equalsNoCase(w, "set")) return equalsNoCase(x, "parameters") ? MailCmdSetParameters : MailCmdNone;
    if (equalsNoCase(w, "update")) return equalsNoCase(x, "zqn") ? MailCmdUpdate : MailCmdNone;
    if (equalsNoCase(w, "erase")) return MailCmdErase;
    if (equalsNoCase(w, "clean")) return equalsNoCase(x, "mailqueue") ? MailCmdCleanQueue : MailCmdNone;
    // "print" followed by anything other than "attachment", or by nothing, gives MailCmdPrint.
    if (equalsNoCase(w, "print"))
        return equalsNoCase(x, "attachment") ? MailCmdPrintAttachment : MailCmdPrint;
    if (equalsNoCase(w, "printa")) return MailCmdPrintAttachment;
    return MailCmdNone;
}

// An empty or "<>" sender counts as automatic. So does a local part before '@' equal to
// mailer-daemon, taking the whole address when there is no '@', and so does any Auto-Submitted
// value whose first word is not "no", such as "auto-replied".
bool senderIsAutomatic(const MailHeaders &mail) {
    if (mail.from.empty() || mail.from == "<>") return true;
    std::string local = mail.from.substr(0, mail.from.find('@'));
    if (equalsNoCase(local, "mailer-daemon")) return true;
    return !mail.autoSubmitted.empty() && !equalsNoCase(firstWord(mail.autoSubmitted), "no");
}

// "=3D" becomes '=' and a final '=' is dropped as a soft line break. Any other '=' is copied as it
// is.
std::string decodeQuotedPrintable(const std::string &line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '=') {
            if (i + 2 < line.size() && std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(line[i + 2]))) {
                out += static_cast<char>(hexDigit(line[i + 1]) * 16 + hexDigit(line[i + 2]));
                i += 2;
                continue;
            }
            if (i + 1 == line.size()) break; // soft line break
        }
        out += line[i];
    }
    return out;
}

// For a multipart mail, parts are skipped up to the first text or untyped part and its headers.
// Body lines are then read until one starts with '.' or '-'. A "tan" line matching env.tan enables
// the "name = value" lines after it to reach env.set, and earlier lines are ignored. The result
// ORs every set result together.
int setParametersFromMail(const LineSource &source, const MailHeaders &mail, const MailCommandEnv &env,
                          bool &tanAccepted) {
    tanAccepted = false;
    std::string line;
    int encoding = mail.transferEncoding;
    if (mail.contentType == MailMultipart && mail.depth > 0) {
        // The first text part, past its header lines.
        Delimiters delimiters(mail);
        bool found = false;
        while (!found) {
            bool closing = false;
            if (source(line) < 0) return 0;
            // Non-delimiter lines and closing delimiters are skipped. Closing the outermost level
            // means there was no text part, so the result is 0.
            if (delimiters.match(line, closing) < 0 || closing) {
                if (closing && delimiters.depth() == 0) return 0;
                continue;
            }
            Content part;
            HeaderReader reader(part, nullptr);
            int lines = 0;
            // Part headers run to the blank line and are capped by HeaderLinesMax.
            while (source(line) >= 0 && !line.empty() && ++lines < HeaderLinesMax)
                reader.line(line);
            reader.finish();
            // A nested multipart adds its boundary and the search goes on. Application and image
            // parts are passed over.
            if (part.type == MailMultipart) {
                delimiters.push(part.boundary);
            } else if (part.type == MailText || part.type == MailNone) {
                // The part's encoding replaces the mail's, so an untyped part without the header
                // decodes as MailNone.
                encoding = part.encoding;
                found = true;
            }
        }
    }
    int changes = 0;
    while (source(line) >= 0) {
        if (!line.empty() && (line[0] == '.' || line[0] == '-')) break;
        // While locked, lines are still consumed up to the end marker but none is applied.
        if (env.locked && env.locked()) continue;
        if (encoding == MailQuotedPrintable) line = decodeQuotedPrintable(line);
        // The check applies after decoding, so "a=12", at four characters, is ignored.
        if (line.size() < 5) continue;
        size_t i = 0;
        while (i < line.size() && isBlank(line[i]))
            i++;
        size_t nameStart = i;
        while (i < line.size() && !isBlank(line[i]) && line[i] != '=')
            i++;
        std::string name = line.substr(nameStart, i - nameStart);
        size_t eq = line.find('=', i);
        if (name.empty() || eq == std::string::npos) continue;
        bool onlyBlanks = true;
        for (size_t k = i; k < eq; k++)
            onlyBlanks = onlyBlanks && isBlank(line[k]);
        // Only blanks may lie between the name and '=', so "a b=1" is rejected.
        if (!onlyBlanks) continue;
        size_t v = eq + 1;
        while (v < line.size() && isBlank(line[v]))
            v++;
        size_t end = line.size();
        // Trailing blanks are trimmed, and a line with an empty value is skipped.
        while (end > v && isBlank(line[end - 1]))
            end--;
        if (end <= v) continue;
        std::string value = line.substr(v, end - v);
        if (equalsNoCase(name, "tan")) {
            // The TAN must equal env.tan exactly and is accepted once. A wrong TAN line is skipped
            // without ending the loop.
            if (!tanAccepted && tanUsable(env.tan) && value == env.tan) tanAccepted = true;
            continue;
        }
        if (!tanAccepted || !env.set) continue;
        changes |= env.set(name.c_str(), value.c_str());
    }
    return changes;
}

// Returns 0 when the file was written. It returns -1 for a failed or oversized write, or for an
// accepted TAN with no file, and -2 when the first TAN line is refused. It returns -3 when the
// mail has no parts or no TAN was seen, and -4 when the mail ends inside a text part before any
// TAN.
int saveAttachmentFromMail(const LineSource &source, const MailHeaders &mail, const MailCommandEnv &env,
                           int fd) {
    if (mail.contentType != MailMultipart || mail.depth == 0) return -3;
    Delimiters delimiters(mail);
    // Between skips lines until a delimiter, Headers gathers part headers, and Body scans a text
    // part for its TAN line.
    enum { Between, Headers, Body } state = Between;
    Content part;
    // reader is set on every opening delimiter, the only way into Headers, so it is never null
    // where it is used.
    HeaderReader *reader = nullptr;
    HeaderReader partReader(part, nullptr);
    bool tanOk = false;
    int headerLines = 0;
    std::string line;
    for (;;) {
        if (source(line) < 0) {
            // The message ended inside a text part that had no TAN yet.
            if (state == Body && !tanOk && (part.type == MailText || part.type == MailNone)) return -4;
            return tanOk ? -1 : -3;
        }
        bool closing = false;
        if (delimiters.match(line, closing) >= 0) {
            if (closing) {
                state = Between;
                if (delimiters.depth() == 0) return tanOk ? -1 : -3;
            } else {
                state = Headers;
                // partReader holds a reference to part, so resetting part here gives the next part
                // fresh content fields.
                part = Content();
                reader = &partReader;
                headerLines = 0;
            }
            continue;
        }
        switch (state) {
        case Between:
            break;
        case Headers:
            if (!line.empty()) {
                if (++headerLines < HeaderLinesMax) reader->line(line);
                break;
            }
            reader->finish();
            state = Body;
            // A nested multipart pushes its boundary, and its preamble is skipped in Between.
            if (part.type == MailMultipart) {
                delimiters.push(part.boundary);
                state = Between;
            } else if (tanOk && part.type == MailApplication) {
                // The file: Base64 up to the next delimiter or the end of the message.
                Base64Writer out(fd);
                bool ok = true;
                while (source(line) >= 0) {
                    bool c = false;
                    if (delimiters.match(line, c) >= 0) break;
                    // After a failed feed, lines are still read up to the delimiter, but nothing
                    // more is decoded.
                    if (ok) ok = out.feed(line);
                }
                if (!ok || !out.finish()) return -1;
                return 0;
            }
            break;
        case Body:
            // Only text or untyped parts are scanned, and only until a TAN has been accepted.
            if (tanOk || !(part.type == MailText || part.type == MailNone)) break;
            {
                std::string text = part.encoding == MailQuotedPrintable ? decodeQuotedPrintable(line) : line;
                std::string value;
                if (!tanLine(text, value)) break;
                bool locked = env.locked && env.locked();
                // The value must begin with env.tan. A locked environment, an unusable TAN or any
                // other value ends the call at the first TAN line.
                if (!locked && tanUsable(env.tan) && value.compare(0, env.tan.size(), env.tan) == 0) {
                    tanOk = true;
                    // The rest of this text part is skipped until the next delimiter.
                    state = Between; // the rest of this part is not looked at
                } else {
                    return -2;
                }
            }
            break;
        }
    }
}
