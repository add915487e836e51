// The template engine and the template variables of a connection.

#include "web/template.h"

#include "core/param.h"
#include "core/ptable.h"
#include "core/sysinfo.h"
#include "web/http.h"
#include "web/pages.h"
#include "web/template_cache.h"
#include "web/webtext.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Size of the scratch buffers that hold one looked-up value or one comparison text.
constexpr int ValueSize = 2048;
// Longest directive name that is kept; characters beyond it are read but dropped.
constexpr int MaxName = 254;
// Nesting limit shared by blocks, loop bodies and includes.
constexpr int MaxDepth = 24;
constexpr long MaxLoop = 100000;
// Work budget for one renderPage call: each loop iteration costs 1 and each include costs 100, and
// going over it aborts the render.
constexpr long MaxWork = 1000000;
// The variable store is never grown past this; setVar drops a value that would need more.
constexpr size_t MaxStore = 1 << 20;
// Note appended after the rendered text when output reached its limit; it fits in the margin
// renderPage keeps.
constexpr const char *OverrunFormat = "\n<br>ERROR BUFFER OVERRUN?! (%d) <br>\n";

bool startsWith(const std::string &s, const char *prefix) {
    // A string shorter than the prefix never matches, because the compared substring is shorter
    // than the prefix.
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// A number at the start of a text (decimal, optional sign); 0 when none.
long number(const char *text) {
    // Leading whitespace is skipped as well, so " 12x" gives 12.
    return std::strtol(text, nullptr, 10);
}

// Copies as much of the text as fits, always terminates the buffer, and returns the length
// written: "hello" into a buffer of 4 gives "hel" and returns 3. Nothing is written, and 0 is
// returned, when there is no buffer or no room.
int copyOut(const char *text, char *buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    int n = static_cast<int>(std::strlen(text));
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, text, static_cast<size_t>(n));
    buffer[n] = '\0';
    return n;
}

// A parameter named in a template: a family name ending in '_' takes the index.
Param *templateParam(const char *name, int index) {
    // Only names longer than two characters count as a family, so "a_" is looked up as a plain
    // name; a negative index also falls back to the plain lookup.
    size_t len = std::strlen(name);
    if (len > 2 && name[len - 1] == '_' && index >= 0)
        return ptable().find(name, static_cast<int>(len), index);
    return ptable().find(name);
}

} // namespace

// ---------------------------------------------------------------- variables

const char *findStoreValue(const char *store, int used, const char *name, int index) {
    // The store is a run of records, each a name and then a value, both zero-terminated, within
    // the first used bytes. The scan returns the first record that matches. Because setVar only
    // appends, a name set twice keeps its first value. A null name or store finds nothing.
    if (store == nullptr || name == nullptr) return nullptr;
    size_t nameLen = std::strlen(name);
    int pos = 0;
    while (pos < used) {
        const char *recName = store + pos;
        size_t recNameLen = strnlen(recName, static_cast<size_t>(used - pos));
        // Stops when the name has no terminator inside the used bytes, so a cut-off record is
        // never read as a value.
        if (pos + static_cast<int>(recNameLen) + 1 >= used + 1) break;
        const char *recValue = recName + recNameLen + 1;
        size_t recValueLen =
            strnlen(recValue, static_cast<size_t>(used - pos - static_cast<int>(recNameLen) - 1));
        // An empty name marks the zero-filled space after the last record.
        if (recNameLen == 0) break;
        // With an index, a record matches when it is the name followed only by decimal digits
        // whose value equals the index: name "row" with index 3 matches "row3" and also "row03".
        if (index >= 0) {
            if (recNameLen > nameLen && std::memcmp(recName, name, nameLen) == 0) {
                const char *digits = recName + nameLen;
                // At least one digit is required, so "row" itself never matches an indexed lookup.
                bool allDigits = std::isdigit(static_cast<unsigned char>(*digits));
                for (const char *d = digits; *d && allDigits; d++)
                    allDigits = std::isdigit(static_cast<unsigned char>(*d));
                if (allDigits && number(digits) == index) return recValue;
            }
        } else if (recNameLen == nameLen && std::memcmp(recName, name, nameLen) == 0) {
            return recValue;
        }
        // Skips both terminators to reach the next record.
        pos += static_cast<int>(recNameLen + 1 + recValueLen + 1);
    }
    return nullptr;
}

// Appends one name and value record to the store, so an earlier record of the same name still wins
// in findStoreValue.
void HttpConnection::setVar(const char *name, const char *value, int length, bool lineFeeds) {
    if (name == nullptr || value == nullptr || length < 0 || *name == '\0') return;
    // A length of 0 takes the whole string; any other length takes at most that many bytes and
    // stops at a zero byte.
    size_t valueLen = length == 0 ? std::strlen(value) : strnlen(value, static_cast<size_t>(length));
    size_t nameLen = std::strlen(name);
    size_t feeds = 0;
    // Each line feed gets "<br>" put before it, which costs 4 more bytes per feed.
    if (lineFeeds) feeds = static_cast<size_t>(std::count(value, value + valueLen, '\n'));
    size_t need = nameLen + valueLen + 2 + 4 * feeds;
    if (store.size() - static_cast<size_t>(storeUsed) < need) {
        // Grows to a multiple of 1024 with a spare byte or two. For example, 1000 bytes used plus
        // 30 needed gives (1000 + 30 + 1026) / 1024 * 1024 = 2048.
        size_t capacity = (static_cast<size_t>(storeUsed) + need + 1026) / 1024 * 1024;
        // An oversized store silently loses this value; the caller is not told.
        if (capacity > MaxStore) return;
        store.resize(capacity, '\0');
    }
    char *p = store.data() + storeUsed;
    std::memcpy(p, name, nameLen);
    p += nameLen;
    *p++ = '\0';
    for (size_t i = 0; i < valueLen; i++) {
        // A zero byte would end the value early; it is left out.
        if (value[i] == '\0') continue;
        if (lineFeeds && value[i] == '\n') {
            std::memcpy(p, "<br>", 4);
            p += 4;
        }
        *p++ = value[i];
    }
    *p++ = '\0';
    // storeUsed now points just past the value's terminator, where the next record starts.
    storeUsed = static_cast<int>(p - store.data());
    int capacity = static_cast<int>(store.size());
    // High-water marks of capacity and use, kept across connections; the page index is noted
    // together with the largest use.
    if (capacity > webStats.maxStoreCapacity.load()) webStats.maxStoreCapacity = capacity;
    if (storeUsed > webStats.maxStoreUse.load()) {
        webStats.maxStoreUse = storeUsed;
        webStats.maxStoreIndex = pageIndex;
    }
}

// Builds the name from the family name and the index, for example "row" and 7 give "row7".
// findStoreValue finds that record with name "row" and index 7. The name is cut to 63 characters.
void HttpConnection::setVarIndexed(const char *name, int index, const char *value) {
    char full[64];
    std::snprintf(full, sizeof full, "%s%d", name ? name : "", index);
    setVar(full, value);
}

void HttpConnection::setVarf(const char *name, const char *format, ...) {
    // Formatted values are cut to 255 characters.
    char value[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(value, sizeof value, format, args);
    va_end(args);
    setVar(name, value);
}

void HttpConnection::setVarIndexedf(const char *name, int index, const char *format, ...) {
    char value[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(value, sizeof value, format, args);
    va_end(args);
    setVarIndexed(name, index, value);
}

void HttpConnection::setVarEscaped(const char *name, const char *value) {
    setVar(name, htmlEscaped(value).c_str());
}

void HttpConnection::setNowVariable() {
    // Sets "Now" as year-month-day hour:minute:second, each field at least two digits wide.
    // Nothing is set when the local time cannot be worked out.
    time_t now = std::time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) return;
    setVarf("Now", "%2.2d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
            tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int HttpConnection::loopCount(const char *name) {
    // A loop count is kept as a variable named after the loop with "#" added: setVar("rows#", "5")
    // makes loopCount("rows") return 5. A missing entry gives -1, so that 0 remains a real count.
    std::string key = std::string(name ? name : "") + "#";
    const char *v = findStoreValue(store.data(), storeUsed, key.c_str(), -1);
    return v ? static_cast<int>(number(v)) : -1;
}

int HttpConnection::metaAutoRefresh(char *buffer, int size) {
    // Without a refresh target the tag is empty.
    if (refreshTarget.empty()) return copyOut("", buffer, size);
    // The leading slash is dropped and a ".html" or ".cgi" ending is split off, so the language
    // can go before it: "/status.html" with lang "de" becomes "status_de.html".
    std::string target = refreshTarget[0] == '/' ? refreshTarget.substr(1) : refreshTarget;
    std::string suffix;
    for (const char *ext : {".html", ".cgi"}) {
        size_t n = std::strlen(ext);
        if (target.size() >= n && target.compare(target.size() - n, n, ext) == 0) {
            suffix = ext;
            target.resize(target.size() - n);
            break;
        }
    }
    int delay = refreshDelay;
    bool https;
    int port;
    // A negative delay forces https on port 443 and uses its absolute value as the delay.
    if (delay < 0) {
        delay = -delay;
        https = true;
        port = 443;
    } else {
        https = isTls();
        port = tcp ? static_cast<int>(tcp->port) : 80;
    }
    std::string hostText;
    // The request's Host header is used when present; otherwise the connection's local address is
    // used.
    if (haveHost && !host.empty()) {
        hostText = host;
    } else if (tcp) {
        InetAddress local;
        if (tcp->localAddress(local)) hostText = local.toText(true);
    }
    std::string portText;
    // The port is written only when it is not the default for the scheme, for example ":8443" for
    // https.
    if (!((https && port == 443) || (!https && port == 80))) portText = ":" + std::to_string(port);
    std::string text = "<meta http-equiv=\"refresh\" content=\"" + std::to_string(delay) + "; url=http" +
                       (https ? "s" : "") + "://" + htmlEscaped(hostText.c_str()) + portText + "/" +
                       htmlEscaped(target.c_str()) + (lang[0] ? std::string("_") + lang : "") + suffix +
                       "\"/>\n";
    return copyOut(text.c_str(), buffer, size);
}

int HttpConnection::getVar(const char *name, int index, char *buffer, int size) {
    // Lookup order: fixed names, then the store, then parameter listings, info readers, the cert
    // hook and finally the page manager. The result is the copied length, or -1 for a null name.
    if (name == nullptr) return -1;
    if (std::strcmp(name, "lang") == 0) return copyOut(lang, buffer, size);
    unsigned product = productParams().productId;
    if (std::strcmp(name, "RTC") == 0)
        return copyOut(product == 294 || product == 295 || product == 307 ? "y" : "", buffer, size);
    if (std::strcmp(name, "MyColor") == 0)
        return copyOut(product == 294 || product == 295 ? "orange" : "blue", buffer, size);
    // Only served for buffers over 128 bytes; smaller ones fall through to the store lookup.
    if (std::strcmp(name, "MetaAutoRefresh") == 0 && size > 128) return metaAutoRefresh(buffer, size);
    bool chopro = std::strcmp(name, "ChoPro") == 0;
    if ((chopro || std::strcmp(name, "ChopProd") == 0) && size > 32) {
        if (product == 317) return copyOut("zqnserver", buffer, size);
        if (product == 287) return copyOut(chopro ? "WKO" : getmuText("WKO server"), buffer, size);
        // Otherwise the first word of the product name, up to a space or a dash, is used. For
        // ChoPro a leading "my" is also removed, so "myabc-2" gives "abc" for ChoPro and "myabc"
        // for ChopProd.
        std::string n = productParams().productName;
        n = n.substr(0, n.find_first_of(" -"));
        if (chopro && n.size() > 2 && n.compare(0, 2, "my") == 0) n = n.substr(2);
        return copyOut(htmlEscaped(n.c_str()).c_str(), buffer, size);
    }
    // "1" when the feature named after the prefix is present, otherwise empty.
    if (std::strncmp(name, "VJL_CFG_", 8) == 0) return copyOut(hasFeature(name + 8) ? "1" : "", buffer, size);
    // Store values take precedence over all the lookups below.
    if (const char *v = findStoreValue(store.data(), storeUsed, name, index)) return copyOut(v, buffer, size);
    // A capitalized name missing from the store renders empty and never reaches the parameter
    // lookups.
    if (*name >= 'A' && *name <= 'Z') return copyOut("", buffer, size);
    bool isName = std::strcmp(name, "paramsname_") == 0;
    if (isName || std::strcmp(name, "paramsvalue_") == 0) {
        // The index selects the index-th visible parameter with these flags; without an index the
        // result is empty.
        Param *p = index >= 0 ? ptable().visibleAt(index, ParamStatus | ParamInternal) : nullptr;
        if (p == nullptr) return copyOut("", buffer, size);
        if (isName) return copyOut(p->name(), buffer, size);
        return htmlEscapeInto(paramDisplay(p).c_str(), buffer, size);
    }
    using InfoReader = int (*)(const char *, char *, size_t);
    const std::pair<const char *, InfoReader> readers[] = {{"prodpa_", static_cast<InfoReader>(&productInfo)},
                                                           {"softpa_", &softwareInfo},
                                                           {"firmpa_", &firmwareInfo}};
    // The text after the seven-character prefix names the item the reader returns; its output is
    // HTML-escaped.
    for (auto [prefix, reader] : readers) {
        if (std::strncmp(name, prefix, 7) == 0) {
            char text[512] = "";
            reader(name + 7, text, sizeof text);
            return htmlEscapeInto(text, buffer, size);
        }
    }
    if (std::strncmp(name, "cert", 4) == 0 && certVariableHook) {
        int n = certVariableHook(name, buffer, size);
        // A negative result from the hook means it declined, and the lookup goes on.
        if (n >= 0) return n;
    }
    if (pageManager == nullptr) return copyOut("", buffer, size);
    char text[ValueSize];
    text[0] = '\0';
    // A failed page-manager lookup renders as an empty value.
    if (pageManager->paramText(name, index, text, sizeof text) < 0) text[0] = '\0';
    return htmlEscapeInto(text, buffer, size);
}

// ---------------------------------------------------------------- rendering

bool TemplateReader::Source::startsWith(const char *text) const {
    size_t k = std::strlen(text);
    // Bounded by the source length, so a match is never read past the end.
    return n - pos >= k && std::memcmp(p + pos, text, k) == 0;
}

void TemplateReader::Output::put(char ch) {
    // Characters past the limit are dropped, and overrun is set so that render stops.
    if (len < limit)
        base[len++] = ch;
    else
        overrun = true;
}

void TemplateReader::Output::put(const char *text, size_t k) {
    // Whatever part fits is still written before overrun is set.
    size_t room = limit > len ? limit - len : 0;
    if (k > room) {
        overrun = true;
        k = room;
    }
    std::memcpy(base + len, text, k);
    len += k;
}

TemplateReader::TemplateReader(HttpConnection &c, const char *text, size_t length)
    : c_(c), top_{text, length, 0} {
    // The connection's render level decides which links linkFilter hides and whether it runs at
    // all.
    level_ = c.renderLevel();
}

int TemplateReader::renderPage(char *out, size_t size, bool scriptMode) {
    // Buffers under 2048 bytes are refused. The output limit is 1024 bytes short of the size, so a
    // 4096-byte buffer renders at most 3072 bytes and the rest holds the overrun note and the
    // terminator.
    if (out == nullptr || size < 2048) return 0;
    Output o{out, size, size - 1024, 0, false};
    aborted_ = false;
    work_ = 0;
    top_.pos = 0;
    // The top level has no stop character (-1) and no loop index.
    render(top_, &o, NoIndex, -1, scriptMode, 0);
    if (o.overrun) {
        // The margin holds the note: written past the limit, never past the buffer.
        char note[64];
        int n = std::snprintf(note, sizeof note, OverrunFormat, static_cast<int>(o.len));
        // Clamped so the note and the final terminator stay inside the buffer.
        size_t k = std::min(static_cast<size_t>(n), size - 1 - o.len);
        std::memcpy(out + o.len, note, k);
        o.len += k;
    }
    out[o.len] = '\0';
    // Returns the text length without the terminator.
    return static_cast<int>(o.len);
}

void TemplateReader::skip(Source &src, int stop) {
    // Consumes text up to the stop character at brace depth 0, stepping over nested blocks. With
    // stop '|' on "a{b|c}|d" it ends just after the second '|'. When it reaches the enclosing
    // block's '}' first, it stops there.
    int depth = 0;
    int ch;
    while ((ch = src.get()) >= 0) {
        if (ch == '{') {
            depth++;
        } else if (ch == '}') {
            depth--;
            if (depth < 0) {
                // A block ends here: for a stop of '|' the brace belongs to the caller.
                if (stop != '}') src.pos--;
                return;
            }
        } else if (ch == stop && depth <= 0) {
            return;
        }
    }
}

void TemplateReader::release(Output &out, Filter &filter) {
    // Held states are 1 for "M", 2 for "ML" and 3 for "Ml"; releasing writes the held letters out
    // as plain text.
    if (filter.held >= 1) out.put('M');
    if (filter.held == 2) out.put('L');
    if (filter.held == 3) out.put('l');
    filter.held = 0;
}

void TemplateReader::feed(Source &src, Output &out, Filter &filter, int ch) {
    // Spots ML("text") and Ml("text") in passing text and writes the translation from getmuText in
    // their place, with ML adding quotes around it. For example, ML("Save") becomes the quoted
    // translation of Save.
    switch (filter.held) {
    case 0:
        if (ch == 'M')
            filter.held = 1;
        else
            out.put(static_cast<char>(ch));
        return;
    case 1:
        if (ch == 'L' || ch == 'l') {
            filter.held = ch == 'L' ? 2 : 3;
            return;
        }
        break;
    default:
        if (ch == '(') {
            bool quoted = filter.held == 2;
            filter.held = 0;
            // The character after '(' is taken to be the opening quote and is not checked.
            src.get(); // the opening quote
            std::string message;
            int depth = 0;
            int m;
            bool closed = false;
            while ((m = src.get()) >= 0) {
                // The message ends at the closing quote or at the ')' that matches the '('. It is
                // kept to 254 characters.
                if (m == '"') break;
                if (m == '(') depth++;
                if (m == ')') {
                    if (depth == 0) {
                        closed = true;
                        break;
                    }
                    depth--;
                }
                if (message.size() < 254) message += static_cast<char>(m);
            }
            // After a closing quote, the rest up to the next ')' is thrown away.
            if (!closed) {
                while ((m = src.get()) >= 0 && m != ')') {
                }
            }
            const char *text = getmuText(message.c_str());
            if (quoted) out.put('"');
            out.put(text, std::strlen(text));
            if (quoted) out.put('"');
            return;
        }
        break;
    }
    // A held prefix that did not become a marker is written out, and the current character is fed
    // again from state 0. So "MX" comes out unchanged, while "MM" holds the second 'M' again.
    release(out, filter);
    feed(src, out, filter, ch);
}

bool TemplateReader::linkFilter(Source &src, Output &out) {
    // Called just after an 'h', with the source at "ref=\"/". It needs at least 20 bytes ahead and
    // a closing quote within an 84-byte window.
    if (!src.startsWith("ref=\"/")) return false;
    size_t avail = std::min<size_t>(84, src.n - src.pos);
    if (avail < 20) return false;
    const char *start = src.p + src.pos + 5;
    const char *end = static_cast<const char *>(std::memchr(start, '"', avail - 5));
    if (end == nullptr) return false;
    std::string target(start, end);
    // The query is dropped. A template link such as "/net{$_}_{lang}.html" is reduced to the page
    // name "/net1.html" before the lookup.
    target = target.substr(0, target.find('?'));
    const std::string suffix = "_{lang}.html";
    if (target.size() >= suffix.size() &&
        target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0) {
        target.resize(target.size() - suffix.size());
        if (target.size() >= 4 && target.compare(target.size() - 4, 4, "{$_}") == 0) {
            target.resize(target.size() - 4);
            target += "1";
        }
        target += ".html";
    }
    if (pageManager == nullptr) return false;
    int n = -1;
    int index = pageManager->lookup(target.c_str(), &n);
    const PageEntry *e = pageManager->entry(index);
    // Only a known page whose level is above 2 and above this reader's level is hidden; any other
    // link is left as it stands.
    if (e == nullptr || index <= 0 || e->level <= 2 || e->level <= level_) return false;
    // Continues after the link's closing quote. The 'h' already read is replaced by the whole
    // attribute, which includes "href".
    src.pos = static_cast<size_t>(end - src.p) + 1;
    out.put("class=\"noref\" href=\"\"", 21);
    return true;
}

int TemplateReader::render(Source &src, Output *out, int index, int stop, bool script, int depth) {
    // Without output the text up to the stop is only consumed.
    if (out == nullptr) {
        skip(src, stop);
        return 0;
    }
    size_t startLen = out->len;
    Filter filter;
    int ch;
    // Renders until the stop character, the end of the source or an abort, and returns the number
    // of bytes appended.
    while (!aborted_ && (ch = src.get()) >= 0) {
        if (out->overrun) {
            // An overrun stops every level of the render, not just this one.
            aborted_ = true;
            break;
        }
        // A stop of 0, used for includes, ends at a zero byte; -1 never matches.
        if (ch == stop) break;
        if (stop == '|' && ch == '}') {
            // A then-part without its '|': the block ends here all the same.
            src.pos--;
            break;
        }
        if (ch == '<') {
            // In script mode only the ML filter runs, so braces and links in scripts pass through
            // untouched. The opening tag has to carry a space: "<script " switches script mode on
            // and "</script" switches it off.
            if (script && src.startsWith("/script")) {
                release(*out, filter);
                out->put('<');
                script = false;
                continue;
            }
            if (!script && src.startsWith("script ")) {
                release(*out, filter);
                out->put('<');
                script = true;
                continue;
            }
            feed(src, *out, filter, ch);
            continue;
        }
        if (script) {
            feed(src, *out, filter, ch);
            continue;
        }
        // Link filtering runs only below render level 4.
        if (ch == 'h' && level_ < 4) {
            release(*out, filter);
            if (!linkFilter(src, *out)) out->put('h');
            continue;
        }
        if (ch == '{') {
            release(*out, filter);
            directive(src, *out, index, script, filter, depth);
            continue;
        }
        // A backslash writes the next character literally; a backslash at the very end is dropped.
        if (ch == '\\') {
            release(*out, filter);
            int next = src.get();
            if (next >= 0) out->put(static_cast<char>(next));
            continue;
        }
        feed(src, *out, filter, ch);
    }
    release(*out, filter);
    return static_cast<int>(out->len - startLen);
}

int TemplateReader::loopCountOf(const std::string &name) {
    // A loop count comes from the store's "name#" value first, then from the page manager's
    // parameter, and is 0 when neither exists.
    int n = c_.loopCount(name.c_str());
    if (n >= 0) return n;
    return pageManager ? pageManager->paramValue(name.c_str()) : 0;
}

int TemplateReader::value(const std::string &nameIn, int index, char *buffer, int size) {
    std::string name = nameIn;
    // An index of -1 is treated as no index.
    if (index == -1) {
        std::printf("ill value -1 for element?! ...fixed\n");
        index = NoIndex;
    }
    // Index arithmetic, where no index counts as 0. With index 4, "$_" gives "4", "$_+10" gives
    // "14" and "$_3" gives "004", since the digit sets both width and precision.
    if (startsWith(name, "$_")) {
        std::string rest = name.substr(2);
        int base = index == NoIndex ? 0 : index;
        char text[256];
        if (rest.empty())
            std::snprintf(text, sizeof text, "%d", base);
        else if (rest[0] == '+')
            std::snprintf(text, sizeof text, "%ld", base + number(rest.c_str() + 1));
        else if (std::isdigit(static_cast<unsigned char>(rest[0])))
            std::snprintf(text, sizeof text, "%*.*d", rest[0] - '0', rest[0] - '0', base);
        else
            text[0] = '\0';
        return copyOut(text, buffer, size);
    }
    if (name[0] == '-' && name.size() > 1) {
        // The label of an option: of the option the index names, else of the current one.
        Param *p = templateParam(name.c_str() + 1, NoIndex);
        if (p == nullptr) return copyOut("", buffer, size);
        char text[ValueSize] = "";
        // Without an index, a list shows its current display text and any other parameter its own
        // text. With an index, the label column of that option is used.
        if (index == NoIndex) {
            auto *list = dynamic_cast<P3List *>(p);
            if (list)
                copyOut(list->displayText(), text, sizeof text);
            else
                p->toText(text, sizeof text, true);
        } else {
            p->getText(index + P3List::LabelColumn, text, sizeof text);
        }
        return htmlEscapeInto(text, buffer, size);
    }
    // YESX and NOX are tried before YES and NO, so "YESXfoo" is not read as YES on "Xfoo". A bare
    // keyword falls through to getVar.
    for (const char *word : {"YESX", "NOX", "YES", "NO"}) {
        if (!startsWith(name, word) || name.size() == std::strlen(word)) continue;
        bool yes = word[0] == 'Y';
        bool checked = word[std::strlen(word) - 1] == 'X';
        Param *p = templateParam(name.c_str() + std::strlen(word), index);
        // A missing parameter counts as off for YES and as on for NO.
        bool result = p ? (yes ? p->isOn() : p->isOff()) : !yes;
        if (checked) {
            // The checked attribute is 17 characters long, so a buffer of 17 or less gets -1.
            if (size <= 17) return -1;
            return copyOut(result ? "checked=\"checked\"" : "", buffer, size);
        }
        return copyOut(result ? "1" : "0", buffer, size);
    }
    // A single leading '_' looks the rest up without the index; "__name" is passed on whole.
    if (name[0] == '_' && name.size() > 1 && name[1] != '_')
        return c_.getVar(name.c_str() + 1, NoIndex, buffer, size);
    return c_.getVar(name.c_str(), index == NoIndex ? -1 : index, buffer, size);
}

void TemplateReader::include(const std::string &rest, Output &out, int depth) {
    // Rejects empty or long paths, any "..", and includes nested too deeply.
    if (rest.empty() || rest.size() >= 240 || rest.find("..") != std::string::npos || depth >= MaxDepth)
        return;
    if ((work_ += 100) > MaxWork) {
        aborted_ = true;
        return;
    }
    std::string path = templateRoot() + (rest[0] == '/' ? "" : "/") + rest;
    std::shared_ptr<const std::string> text = templateIncludeText(path);
    if (text == nullptr) return;
    Source inner{text->data(), text->size(), 0};
    // Included text renders with no index and outside script mode, one level deeper, until its
    // end.
    render(inner, &out, NoIndex, 0, false, depth + 1);
}

int TemplateReader::nestedValue(Source &src, char *buffer, int size, bool forComparison, int index) {
    // Reads the nested name up to '}', keeping at most 127 characters.
    std::string name;
    int ch;
    while ((ch = src.get()) >= 0 && ch != '}')
        if (name.size() < 127) name += static_cast<char>(ch);
    if (!forComparison) {
        // Inside a directive name the value is taken without an index, and a failed lookup gives
        // empty text.
        int n = value(name, NoIndex, buffer, size);
        return n < 0 ? copyOut("", buffer, size) : n;
    }
    // In comparisons "#name" gives that loop's count.
    if (!name.empty() && name[0] == '#') {
        char text[32];
        std::snprintf(text, sizeof text, "%d", loopCountOf(name.substr(1)));
        return copyOut(text, buffer, size);
    }
    if (!name.empty() && name[0] == '?') name.erase(0, 1);
    // A trailing "-N" picks the 1-based element N: "port-2" reads "port" at index 1.
    size_t dash = name.rfind('-');
    if (dash != std::string::npos && dash > 0 && dash + 1 < name.size() &&
        std::isdigit(static_cast<unsigned char>(name[dash + 1]))) {
        index = static_cast<int>(number(name.c_str() + dash + 1)) - 1;
        name.resize(dash);
    }
    int n = value(name, index, buffer, size);
    return n < 0 ? copyOut("", buffer, size) : n;
}

void TemplateReader::directive(Source &src, Output &out, int index, bool script, Filter &filter, int depth) {
    (void)filter;
    // Called just after '{'. A '{' followed by whitespace or by the end of the source is written
    // as plain text.
    int first = src.get();
    if (first < 0) {
        out.put('{');
        return;
    }
    if (first == ' ' || first == '\t' || first == '\n' || first == '\r') {
        out.put('{');
        out.put(static_cast<char>(first));
        return;
    }
    src.pos--;
    std::string name;
    int term = -1;
    int ch;
    while ((ch = src.get()) >= 0) {
        // '}' ends a plain value. The other terminators start a condition, and '?', '%' and '&'
        // count only after the first character, so "?name" keeps its '?'.
        if (std::strchr("}]<>=!\t\n", ch) != nullptr ||
            (!name.empty() && (ch == '?' || ch == '%' || ch == '&'))) {
            term = ch;
            break;
        }
        // A nested {...} adds its value to the name.
        if (ch == '{') {
            char nested[128];
            nestedValue(src, nested, sizeof nested, false, index);
            for (const char *p = nested; *p && name.size() < MaxName; p++)
                name += *p;
            continue;
        }
        if (name.size() < MaxName) name += static_cast<char>(ch);
    }
    // Text that ends inside a name produces nothing.
    if (term < 0) return;
    if (depth >= MaxDepth) {
        // Nesting this deep is not a template any more: the block is left out.
        if (term != '}') skip(src, '}');
        return;
    }

    char text[ValueSize];
    text[0] = '\0';
    int length = 0;
    bool isCondition = term != '}';
    // "{.file}" includes a template file; anything after another terminator is skipped up to the
    // '}'.
    if (!name.empty() && name[0] == '.') {
        include(name.substr(1), out, depth);
        if (term != '}') skip(src, '}');
        return;
    }
    if (!name.empty() && name[0] == '[') {
        // {[count+start ...body...}
        std::string spec = name.substr(1);
        long start = 0;
        // "{[3+1]x{$_}}" has spec "3+1", so start is 1 and count is 3. The body "x{$_}" renders
        // with indices 1, 2 and 3, giving "x1x2x3". A non-numeric count names a loop whose count
        // is looked up, and a count of 0 or less renders nothing.
        size_t sign = spec.find_last_of("+-");
        if (sign != std::string::npos && sign > 0 && sign + 1 < spec.size() &&
            std::isdigit(static_cast<unsigned char>(spec[sign + 1]))) {
            start = number(spec.c_str() + sign + 1);
            if (spec[sign] == '-') start = -start;
            spec.resize(sign);
        }
        long count = std::isdigit(static_cast<unsigned char>(spec.empty() ? 'x' : spec[0]))
                         ? number(spec.c_str())
                         : loopCountOf(spec);
        size_t bodyStart = src.pos;
        // Skipping records where the body ends; the closing '}' is included, and each pass stops
        // on it.
        skip(src, '}');
        size_t bodyEnd = src.pos;
        count = std::min(count, MaxLoop);
        for (long i = 0; i < count && !aborted_; i++) {
            if (++work_ > MaxWork) {
                aborted_ = true;
                break;
            }
            Source body{src.p + bodyStart, bodyEnd - bodyStart, 0};
            render(body, &out, static_cast<int>(start + i), '}', script, depth + 1);
        }
        return;
    }
    if (name == "~") {
        // "~" is true for odd loop indices, which allows alternating rows.
        isCondition = true;
    } else if (!name.empty() && name[0] == '?') {
        // "?name" shows the value without the fallback that prints the directive.
        length = value(name.substr(1), index, text, sizeof text);
        if (length < 0) {
            text[0] = '\0';
            length = 0;
        }
    } else if (!name.empty() && name[0] == '#') {
        // "{#}" is the 1-based loop position; "{#rows}" is the count of loop "rows".
        long v = name.size() == 1 ? (index == NoIndex ? 0 : index) + 1 : loopCountOf(name.substr(1));
        length = std::snprintf(text, sizeof text, "%ld", v);
    } else {
        std::string key = name;
        int useIndex = index;
        size_t dash = key.rfind('-');
        if (dash != std::string::npos && dash > 0 && dash + 1 < key.size() &&
            std::isdigit(static_cast<unsigned char>(key[dash + 1]))) {
            useIndex = static_cast<int>(number(key.c_str() + dash + 1)) - 1;
            key.resize(dash);
        }
        length = key.empty() ? -1 : value(key, useIndex, text, sizeof text);
        // An unknown name shows as "{name}". As a condition its length is -1, so it compares as
        // empty text.
        if (length < 0) {
            // A failed lookup shows the directive itself.
            length = std::snprintf(text, sizeof text, "{%s}", name.c_str());
            if (isCondition) length = -1;
        }
    }

    if (!isCondition) {
        // snprintf reports the full length even when it truncates, so strlen caps what is written.
        if (length > 0) out.put(text, std::min<size_t>(static_cast<size_t>(length), std::strlen(text)));
        return;
    }

    bool truth;
    if (name == "~") {
        truth = index != NoIndex && (index & 1) != 0;
    } else if (term == '?') {
        // True for a non-empty value, except that a plain YES form yielding "0" is false:
        // "{YESflag?on|off}" with flag off renders "off".
        truth = length > 0 && !(startsWith(name, "YES") && !startsWith(name, "YESX") && text[0] == '0');
    } else {
        // The comparison text up to the '?'.
        std::string cmp;
        bool cut = false;
        bool ended = false;
        int cc;
        while ((cc = src.get()) >= 0) {
            if (cc == '?') {
                ended = true;
                break;
            }
            if (cc == '#') {
                if (!cut) cmp += std::to_string((index == NoIndex ? 0 : index) + 1);
                continue;
            }
            if (cc == '{') {
                char nested[ValueSize];
                int n = nestedValue(src, nested, sizeof nested, true, index);
                if (n <= 0) cut = true;
                if (!cut) cmp += nested;
                continue;
            }
            if (cc == '\\') {
                cc = src.get();
                if (cc < 0) break;
            }
            if (!cut && cmp.size() < ValueSize) cmp += static_cast<char>(cc);
        }
        if (!ended) {
            // A condition without '?' aborts the whole render.
            aborted_ = true;
            return;
        }
        const char *v = length >= 0 ? text : "";
        // '<' and '>' compare numbers, '=' and '!' compare text without regard to case, '%' tests
        // that both are nonzero and the value divides evenly, '&' tests that no bits are shared,
        // and the other terminators always count as true.
        switch (term) {
        case '<':
            truth = number(v) < number(cmp.c_str());
            break;
        case '>':
            truth = number(v) > number(cmp.c_str());
            break;
        case '=':
            truth = strcasecmp(v, cmp.c_str()) == 0;
            break;
        case '!':
            truth = strcasecmp(v, cmp.c_str()) != 0;
            break;
        case '%': {
            long a = number(v), b = number(cmp.c_str());
            truth = a != 0 && b != 0 && a % b == 0;
            break;
        }
        case '&':
            truth = (number(v) & number(cmp.c_str())) == 0;
            break;
        default:
            truth = true;
            break;
        }
    }
    if (truth) {
        // The then-part renders up to '|', or up to a pushed-back '}', and the else-part is then
        // skipped.
        render(src, &out, index, '|', script, depth + 1);
        if (!aborted_) skip(src, '}');
    } else {
        // Without a '|', the skip leaves the closing '}' in place, so the else render finds it at
        // once, consumes it and outputs nothing.
        skip(src, '|');
        render(src, &out, index, '}', script, depth + 1);
    }
}
