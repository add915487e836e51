/*
 * Text and byte helpers for parsing and printing: hardware addresses with optional masks, hex and
 * base64, printf-style escaping of SSIDs and configuration values, frequency range lists,
 * zero-terminated int arrays, tokenizers, a fixed-size bitfield, random locally administered
 * addresses, and freeing with zeroing. The parsers build on hex2num and hex2byte.
 * wpa_config_parse_string combines printf_decode and hex_to_bin, and parse_ssid_text sits on top
 * of it. Functions that allocate return malloc memory that the caller frees. Writers into caller
 * buffers stay within the given size and add a terminator where room is left.
 */
#include "wireless/core/text.h"

#include "core/utils_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int hex2num(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The second digit is read only after the first proved valid, so a string ending after one
// character stops at its terminator and yields -1.
int hex2byte(const char *hex) {
    int a = hex2num(hex[0]);
    if (a < 0) return -1;
    int b = hex2num(hex[1]);
    if (b < 0) return -1;
    return (a << 4) | b;
}

namespace {

// Six colon-separated pairs; returns the characters used or -1.
int parse_colon_addr(const char *txt, uint8_t *addr) {
    const char *pos = txt;
    for (int i = 0; i < 6; i++) {
        int v = hex2byte(pos);
        if (v < 0) return -1;
        addr[i] = static_cast<uint8_t>(v);
        pos += 2;
        if (i < 5) {
            if (*pos != ':') return -1;
            pos++;
        }
    }
    return static_cast<int>(pos - txt);
}

} // namespace

int hwaddr_parse(const char *txt, uint8_t *addr) {
    return parse_colon_addr(txt, addr) < 0 ? -1 : 0;
}

// With no "/" the mask becomes all ones, meaning an exact match. A mask is accepted only when
// maskable is nonzero. After the address or the mask only the end of the string or a space may
// follow; anything else fails.
int hwaddr_masked_parse(const char *txt, uint8_t *addr, uint8_t *mask, int maskable) {
    int used = parse_colon_addr(txt, addr);
    if (used < 0) return -1;
    const char *r = txt + used;
    if (*r == '\0' || *r == ' ') {
        memset(mask, 0xff, 6);
        return 0;
    }
    if (maskable && *r == '/') {
        int m = parse_colon_addr(r + 1, mask);
        if (m < 0) return -1;
        r += 1 + m;
        if (*r == '\0' || *r == ' ') return 0;
    }
    return -1;
}

// Separators ':', '.' and '-' are skipped anywhere, even between the two digits of a byte.
// "001122334455", "0011.2233.4455" and "00-11-22-33-44-55" all parse. It returns the characters
// consumed, which stops right after the twelfth digit.
int hwaddr_compact_parse(const char *txt, uint8_t *addr) {
    const char *pos = txt;
    for (int i = 0; i < 6; i++) {
        while (*pos == ':' || *pos == '.' || *pos == '-')
            pos++;
        int a = hex2num(*pos);
        if (a < 0) return -1;
        pos++;
        while (*pos == ':' || *pos == '.' || *pos == '-')
            pos++;
        int b = hex2num(*pos);
        if (b < 0) return -1;
        pos++;
        addr[i] = static_cast<uint8_t>((a << 4) | b);
    }
    return static_cast<int>(pos - txt);
}

int hex_to_bin(const char *hex, uint8_t *buf, size_t len) {
    for (size_t i = 0; i < len; i++) {
        int a = hex2byte(hex + 2 * i);
        if (a < 0) return -1;
        buf[i] = static_cast<uint8_t>(a);
        // hex2byte stops at a terminator in either digit, so the next pair is in bounds.
    }
    return 0;
}

// The address alone needs 18 bytes with its terminator, and with a mask 35. The "/mask" part is
// written only when some mask byte is not 0xff. A result that does not fit returns -1.
int hwaddr_mask_txt(char *buf, size_t len, const uint8_t *addr, const uint8_t *mask) {
    int res = snprintf(buf, len, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3], addr[4],
                       addr[5]);
    if (res < 0 || static_cast<size_t>(res) >= len) return -1;
    bool full = true;
    for (int i = 0; i < 6; i++)
        full = full && mask[i] == 0xff;
    if (full) return res;
    int r2 = snprintf(buf + res, len - res, "/%02x:%02x:%02x:%02x:%02x:%02x", mask[0], mask[1], mask[2],
                      mask[3], mask[4], mask[5]);
    if (r2 < 0 || static_cast<size_t>(r2) >= len - res) return -1;
    return res + r2;
}

// The array is a big-endian counter: the last byte is incremented and the carry moves left.
// Example: {0x00, 0xff} becomes {0x01, 0x00}, and all 0xff bytes wrap to all zeros.
void inc_byte_array(uint8_t *counter, size_t len) {
    for (size_t pos = len; pos > 0; pos--) {
        counter[pos - 1]++;
        if (counter[pos - 1] != 0) break;
    }
}

void wpa_get_ntp_timestamp(uint8_t *buf) {
    os_time now;
    os_get_time(&now);
    // NTP seconds count from 1900 and os_time counts from 1970, so the fixed offset between the
    // two epochs is added.
    uint32_t sec = static_cast<uint32_t>(now.sec + 2208988800U);
    uint32_t usec = static_cast<uint32_t>(now.usec);
    // This scales microseconds to units of 2^-32 s, because 4295 - 1/32 - 1/512 is about 4294.967,
    // close to 2^32/10^6. At usec 999999 the product passes 2^32, but unsigned arithmetic wraps
    // back, and the difference is 4294962503.
    uint32_t frac = usec * 4295 - usec / 32 - usec / 512;
    wpa_put_be32(buf, sec);
    wpa_put_be32(buf + 4, frac);
}

// Unlike snprintf, this returns the characters actually stored, at most size - 1, and 0 on an
// encoding error or when size is zero. Callers can therefore add the result to a position without
// running past the buffer.
int wpa_scnprintf(char *buf, size_t size, const char *fmt, ...) {
    if (size == 0) return 0;
    va_list ap;
    va_start(ap, fmt);
    int ret = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (ret < 0) return 0;
    if (static_cast<size_t>(ret) >= size) return static_cast<int>(size - 1);
    return ret;
}

int wpa_snprintf_hex(char *buf, size_t buf_size, const uint8_t *data, size_t len) {
    // Nothing fits in an empty buffer, not even the terminator.
    if (buf_size == 0) return 0;
    size_t pos = 0;
    // Each byte needs two digits plus room for the terminator. With buf_size 7, three bytes are
    // written and pos ends at 6.
    for (size_t i = 0; i < len && pos + 3 <= buf_size; i++) {
        snprintf(buf + pos, buf_size - pos, "%02x", data[i]);
        pos += 2;
    }
    buf[buf_size - 1] = '\0';
    if (pos < buf_size) buf[pos] = '\0';
    return static_cast<int>(pos);
}

// Quote and backslash get a backslash, tab, newline, CR and ESC become \t \n \r \e, and other
// bytes outside 32..126 become \xNN. The loop stops once fewer than 5 bytes remain, enough for the
// longest escape plus the terminator. The return value excludes the terminator.
size_t printf_encode(char *txt, size_t maxlen, const uint8_t *data, size_t len) {
    if (maxlen == 0) return 0;
    char *pos = txt;
    char *end = txt + maxlen;
    for (size_t i = 0; i < len; i++) {
        if (end - pos < 5) break;
        uint8_t c = data[i];
        switch (c) {
        case '"':
        case '\\':
            *pos++ = '\\';
            *pos++ = static_cast<char>(c);
            break;
        case '\t':
            *pos++ = '\\';
            *pos++ = 't';
            break;
        case '\n':
            *pos++ = '\\';
            *pos++ = 'n';
            break;
        case '\r':
            *pos++ = '\\';
            *pos++ = 'r';
            break;
        case '\033':
            *pos++ = '\\';
            *pos++ = 'e';
            break;
        default:
            if (c >= 32 && c <= 126)
                *pos++ = static_cast<char>(c);
            else
                pos += snprintf(pos, end - pos, "\\x%02x", c);
        }
    }
    *(pos < end ? pos : end - 1) = '\0';
    return static_cast<size_t>(pos - txt);
}

// This is the reverse of printf_encode, and it also accepts up to three octal digits. The output
// is terminated only when len < size, so a full buffer is returned without a terminator. A
// backslash at the end of the input writes nothing.
size_t printf_decode(uint8_t *buf, size_t size, const char *str) {
    if (size == 0) return 0;
    size_t len = 0;
    const char *pos = str;
    while (*pos != '\0' && len < size) {
        if (*pos != '\\') {
            buf[len++] = static_cast<uint8_t>(*pos++);
            continue;
        }
        pos++;
        switch (*pos) {
        case '\\':
        case '"':
            buf[len++] = static_cast<uint8_t>(*pos++);
            break;
        case 'n':
            buf[len++] = '\n';
            pos++;
            break;
        case 'r':
            buf[len++] = '\r';
            pos++;
            break;
        case 't':
            buf[len++] = '\t';
            pos++;
            break;
        case 'e':
            buf[len++] = '\033';
            pos++;
            break;
        case 'x': {
            pos++;
            int v = hex2num(*pos);
            if (v < 0) break; // "\x" without digits: nothing is written
            pos++;
            int v2 = hex2num(*pos);
            if (v2 >= 0) {
                v = (v << 4) | v2;
                pos++;
            }
            buf[len++] = static_cast<uint8_t>(v);
            break;
        }
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7': {
            int v = 0;
            // At most three digits are taken; the cast keeps the low eight bits of the value.
            for (int n = 0; n < 3 && *pos >= '0' && *pos <= '7'; n++)
                v = v * 8 + (*pos++ - '0');
            buf[len++] = static_cast<uint8_t>(v);
            break;
        }
        case '\0':
            break;
        default:
            buf[len++] = static_cast<uint8_t>(*pos++);
            break;
        }
    }
    if (len < size) buf[len] = '\0';
    return len;
}

// The buffer holds 32 bytes at up to four characters each, plus the terminator. It is static, so
// the returned text is overwritten by the next call.
const char *wpa_ssid_txt(const uint8_t *ssid, size_t ssid_len) {
    static char ssid_txt[32 * 4 + 1];
    if (ssid == nullptr) {
        ssid_txt[0] = '\0';
        return ssid_txt;
    }
    printf_encode(ssid_txt, sizeof(ssid_txt), ssid, ssid_len);
    return ssid_txt;
}

int has_non_printable_char(const uint8_t *data, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (data[i] < 32 || data[i] > 126) return 1;
    return 0;
}

// Unlike has_non_printable_char, bytes of 128 and above pass here; only bytes below 32 and DEL
// count.
int has_ctrl_char(const uint8_t *data, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (data[i] < 32 || data[i] == 127) return 1;
    return 0;
}

int has_newline(const char *str) {
    for (; *str; str++)
        if (*str == '\n' || *str == '\r') return 1;
    return 0;
}

// NUL is not counted, and where char is signed, bytes of 128 and above are negative and are not
// counted either.
int is_ctrl_char(char c) {
    return c > 0 && c < 32;
}

// An empty prefix matches any string.
int str_starts(const char *str, const char *start) {
    return strncmp(str, start, strlen(start)) == 0;
}

// Any part of res left unfilled is zero. src1 is copied first and truncated to res_len, then src2
// fills what is left. Example: res_len 8, src1 6 bytes and src2 4 bytes give 6 + 2 = 8.
int merge_byte_arrays(uint8_t *res, size_t res_len, const uint8_t *src1, size_t src1_len, const uint8_t *src2,
                      size_t src2_len) {
    memset(res, 0, res_len);
    size_t len = 0;
    if (src1 != nullptr) {
        len = std::min(src1_len, res_len);
        memcpy(res, src1, len);
    }
    if (src2 != nullptr && len < res_len) {
        size_t n = std::min(src2_len, res_len - len);
        memcpy(res + len, src2, n);
        len += n;
    }
    return static_cast<int>(len);
}

// The source may hold NUL bytes; the copy is always terminated after len bytes.
char *dup_binstr(const void *src, size_t len) {
    if (src == nullptr) return nullptr;
    char *res = static_cast<char *>(malloc(len + 1));
    if (res == nullptr) return nullptr;
    memcpy(res, src, len);
    res[len] = '\0';
    return res;
}

// Three forms are accepted. "abc" is taken literally and requires the closing quote to be the last
// character. P"..." goes through printf_decode. Anything else is hex of even length, so "6162"
// yields "ab" with *len 2.
char *wpa_config_parse_string(const char *value, size_t *len) {
    if (*value == '"') {
        value++;
        const char *pos = strrchr(value, '"');
        if (pos == nullptr || pos[1] != '\0') return nullptr;
        *len = static_cast<size_t>(pos - value);
        return dup_binstr(value, *len);
    }
    if (*value == 'P' && value[1] == '"') {
        const char *pstr = value + 2;
        const char *pos = strrchr(pstr, '"');
        if (pos == nullptr || pos[1] != '\0') return nullptr;
        size_t tlen = static_cast<size_t>(pos - pstr);
        char *tstr = dup_binstr(pstr, tlen);
        if (tstr == nullptr) return nullptr;
        char *str = static_cast<char *>(malloc(tlen + 1));
        if (str == nullptr) {
            free(tstr);
            return nullptr;
        }
        *len = printf_decode(reinterpret_cast<uint8_t *>(str), tlen + 1, tstr);
        free(tstr);
        // The decoded text can only be shorter than the escaped text, but *len is clamped to tlen
        // so that the terminator stays within the tlen + 1 bytes.
        if (*len > tlen) *len = tlen;
        str[*len] = '\0';
        return str;
    }
    size_t tlen = strlen(value);
    if (tlen & 1) return nullptr;
    tlen /= 2;
    auto *str = static_cast<uint8_t *>(malloc(tlen + 1));
    if (str == nullptr) return nullptr;
    if (hex_to_bin(value, str, tlen) != 0) {
        free(str);
        return nullptr;
    }
    str[tlen] = '\0';
    *len = tlen;
    return reinterpret_cast<char *>(str);
}

// A quoted SSID ends at its next quote, and an unquoted one ends at the first space or at the end.
// The SSID must be 1 to 32 bytes long, and *ssid is left untouched on any failure.
int parse_ssid_text(const char *buf, wpa_ssid_value *ssid) {
    const char *end;
    if (*buf == '"') {
        end = strchr(buf + 1, '"');
        if (end == nullptr) return -1;
        end++;
    } else {
        end = strchr(buf, ' ');
        if (end == nullptr) end = buf + strlen(buf);
    }
    char *txt = dup_binstr(buf, static_cast<size_t>(end - buf));
    if (txt == nullptr) return -1;
    size_t len = 0;
    char *ssid_txt = wpa_config_parse_string(txt, &len);
    free(txt);
    if (ssid_txt == nullptr) return -1;
    if (len < 1 || len > 32) {
        free(ssid_txt);
        return -1;
    }
    memcpy(ssid->ssid, ssid_txt, len);
    ssid->ssid_len = len;
    free(ssid_txt);
    return 0;
}

// The input is comma-separated entries of the form "min" or "min-max". "2412-2462,5180" gives
// {2412,2462} and {5180,5180}. A '-' counts only before the entry's comma. On allocation failure
// the old list in res is kept.
int freq_range_list_parse(freq_range_list *res, const char *value) {
    freq_range *freq = nullptr;
    unsigned int n = 0;
    const char *pos = value;
    while (pos != nullptr && *pos) {
        auto *nf = static_cast<freq_range *>(realloc(freq, (n + 1) * sizeof(freq_range)));
        if (nf == nullptr) {
            free(freq);
            return -1;
        }
        freq = nf;
        freq[n].min = static_cast<unsigned>(atoi(pos));
        const char *pos2 = strchr(pos, '-');
        const char *pos3 = strchr(pos, ',');
        if (pos2 != nullptr && (pos3 == nullptr || pos2 < pos3))
            freq[n].max = static_cast<unsigned>(atoi(pos2 + 1));
        else
            freq[n].max = freq[n].min;
        n++;
        pos = pos3 ? pos3 + 1 : nullptr;
    }
    // The old list is released only after the new one has been fully built. An empty value leaves
    // range null with num 0.
    free(res->range);
    res->range = freq;
    res->num = n;
    return 0;
}

int freq_range_list_includes(const freq_range_list *list, unsigned int freq) {
    if (list == nullptr) return 0;
    for (unsigned int i = 0; i < list->num; i++)
        if (freq >= list->range[i].min && freq <= list->range[i].max) return 1;
    return 0;
}

char *freq_range_list_str(const freq_range_list *list) {
    if (list->num == 0) return nullptr;
    // 30 bytes per entry cover two ten-digit numbers, a dash and a comma. An empty list returns
    // nullptr rather than an empty string.
    size_t maxlen = list->num * 30;
    char *buf = static_cast<char *>(malloc(maxlen));
    if (buf == nullptr) return nullptr;
    char *pos = buf, *end = buf + maxlen;
    *pos = '\0';
    for (unsigned int i = 0; i < list->num; i++) {
        const freq_range *r = &list->range[i];
        int res;
        if (r->min == r->max)
            res = snprintf(pos, end - pos, "%s%u", i == 0 ? "" : ",", r->min);
        else
            res = snprintf(pos, end - pos, "%s%u-%u", i == 0 ? "" : ",", r->min, r->max);
        if (res < 0 || res >= end - pos) {
            free(buf);
            return nullptr;
        }
        pos += res;
    }
    return buf;
}

// The arrays end at their first 0 element; a null array counts as length 0.
size_t int_array_len(const int *a) {
    size_t i = 0;
    for (; a && a[i]; i++) {
    }
    return i;
}

// A null *res or a null a counts as empty. On allocation failure the old array is freed and *res
// becomes null, so the caller loses it.
void int_array_concat(int **res, const int *a) {
    size_t reslen = int_array_len(*res), alen = int_array_len(a);
    int *n = static_cast<int *>(realloc(*res, (reslen + alen + 1) * sizeof(int)));
    if (n == nullptr) {
        free(*res);
        *res = nullptr;
        return;
    }
    for (size_t i = 0; i <= alen; i++)
        n[reslen + i] = a ? a[i] : 0;
    n[reslen + alen] = 0;
    *res = n;
}

// After sorting, duplicates sit next to each other and are compacted in place. {3,1,3,0} becomes
// {1,3,0}.
void int_array_sort_unique(int *a) {
    if (a == nullptr) return;
    size_t alen = int_array_len(a);
    std::sort(a, a + alen);
    size_t j = 0;
    for (size_t i = 0; i < alen; i++)
        if (j == 0 || a[j - 1] != a[i]) a[j++] = a[i];
    a[j] = 0;
}

// *context must be null on the first call, so scanning starts at str. Later calls resume from the
// saved position. The token is not terminated; its end is where *context points.
char *str_token(char *str, const char *delim, char **context) {
    char *end, *pos = str;
    if (*context) pos = *context;
    while (*pos && strchr(delim, *pos))
        pos++;
    if (!*pos) return nullptr;
    end = pos + 1;
    while (*end && !strchr(delim, *end))
        end++;
    *context = end;
    return pos;
}

char *cstr_token(char *str, const char *delim, char **context) {
    char *pos = str_token(str, delim, context);
    if (pos == nullptr) return nullptr;
    // cstr_token overwrites the delimiter after the token with NUL and steps past it. At the end
    // of the string the context stays on the terminator, so the next call returns nullptr.
    if (**context) {
        **context = '\0';
        (*context)++;
    }
    return pos;
}

// An in_size of 0 means the input is read up to its terminator. A leading quote is dropped, a
// later quote ends the text, and a backslash keeps the next character literally. A result that
// leaves no room for the terminator, or that ends on a lone backslash, returns 0.
size_t utf8_unescape(const char *inp, size_t in_size, char *outp, size_t out_size) {
    size_t res_size = 0;
    if (inp == nullptr || outp == nullptr) return 0;
    if (in_size == 0) in_size = strlen(inp);
    if (*inp == '\'') {
        inp++;
        in_size--;
    }
    while (in_size) {
        in_size--;
        if (res_size >= out_size) return 0;
        switch (*inp) {
        case '\'':
            *outp = '\0';
            return res_size;
        case '\\':
            if (!in_size) return 0;
            in_size--;
            inp++;
            [[fallthrough]];
        default:
            *outp++ = *inp++;
            res_size++;
        }
    }
    if (res_size == out_size) return 0;
    *outp = '\0';
    return res_size;
}

// A quote or backslash is prefixed by a backslash, and 0 is returned when the output plus
// terminator does not fit. Example: "a'b" becomes a\'b, 4 characters, which needs out_size of at
// least 5.
size_t escape_quote_backslash(const char *inp, size_t in_size, char *outp, size_t out_size) {
    size_t res_size = 0;
    if (inp == nullptr || outp == nullptr) return 0;
    while (in_size) {
        if (*inp == '\'' || *inp == '\\') {
            if (res_size + 1 >= out_size) return 0;
            *outp++ = '\\';
            res_size++;
        }
        if (res_size >= out_size) return 0;
        *outp++ = *inp++;
        res_size++;
        in_size--;
    }
    if (res_size >= out_size) return 0;
    *outp = '\0';
    return res_size;
}

air_text air_text_escape(const uint8_t *data, size_t len) {
    air_text out{};
    size_t pos = 0;
    // Each branch keeps one byte free for the terminator (3 for a backslash pair, 2 for a plain
    // character, 5 for \xNN). Output is cut before a whole character, never inside an escape.
    for (size_t i = 0; i < len; i++) {
        const uint8_t c = data[i];
        if (c == '"' || c == '\'' || c == '\\') {
            if (sizeof(out.t) - pos < 3) break;
            out.t[pos++] = '\\';
            out.t[pos++] = static_cast<char>(c);
        } else if (c >= 32 && c <= 126) {
            if (sizeof(out.t) - pos < 2) break;
            out.t[pos++] = static_cast<char>(c);
        } else {
            if (sizeof(out.t) - pos < 5) break;
            static const char hex[] = "0123456789abcdef";
            out.t[pos++] = '\\';
            out.t[pos++] = 'x';
            out.t[pos++] = hex[c >> 4];
            out.t[pos++] = hex[c & 0xf];
        }
    }
    out.t[pos] = '\0';
    return out;
}

air_text air_text_escape(const char *text) {
    // A null string yields an empty text, since with length 0 the data is never read.
    if (text == nullptr) return air_text_escape(static_cast<const uint8_t *>(nullptr), 0);
    return air_text_escape(reinterpret_cast<const uint8_t *>(text), strlen(text));
}

unsigned char *base64_encode(const void *src, size_t len, size_t *out_len) {
    if (len >= SIZE_MAX / 4) return nullptr;
    // Lines of 72 characters, each (the last one too) ended by a line feed.
    const size_t chars = (len + 2) / 3 * 4;
    // The budget is one line feed per started 72-character line plus the terminator. For len 100:
    // 136 characters, 2 line feeds, 139 bytes. The line feed appended below fits in this budget.
    const size_t size = chars + (chars + 71) / 72 + 1;
    auto *out = static_cast<char *>(malloc(size));
    if (out == nullptr) return nullptr;
    size_t n = base64EncodeLines(src, len, out, size, 72, 72, "\n");
    if (n > 0 && out[n - 1] != '\n') {
        out[n++] = '\n';
        out[n] = '\0';
    }
    if (out_len) *out_len = n;
    return reinterpret_cast<unsigned char *>(out);
}

unsigned char *base64_decode(const char *src, size_t len, size_t *out_len) {
    // The alphabet and '=' count; every other byte (line breaks, blanks) is skipped.
    std::string text;
    text.reserve(len);
    for (size_t i = 0; i < len; i++)
        if (base64Digit(src[i]) || src[i] == '=') text += src[i];
    // Only base64 characters and '=' are kept, and they must form whole four-character groups.
    // out_len must be non-null here.
    if (text.empty() || text.size() % 4) return nullptr;
    // The first padded group ends the data.
    size_t end = text.find('=');
    // Data ends with the group that holds the first '='. For "QUJDRA==" the '=' at 6 gives end 8
    // and a buffer of 6 bytes. Groups after it are ignored.
    end = end == std::string::npos ? text.size() : (end / 4 + 1) * 4;
    auto *out = static_cast<unsigned char *>(malloc(end / 4 * 3));
    if (out == nullptr) return nullptr;
    long n = base64DecodePadded(text.data(), end, out);
    if (n < 0) {
        free(out);
        return nullptr;
    }
    *out_len = static_cast<size_t>(n);
    return out;
}

struct bitfield {
    uint8_t *bits;
    size_t max_bits;
};

// One allocation holds the header and, right after it, the zeroed bits. bitfield_free releases
// both together.
bitfield *bitfield_alloc(size_t max_bits) {
    auto *bf = static_cast<bitfield *>(calloc(1, sizeof(bitfield) + (max_bits + 7) / 8));
    if (bf == nullptr) return nullptr;
    bf->bits = reinterpret_cast<uint8_t *>(bf + 1);
    bf->max_bits = max_bits;
    return bf;
}

void bitfield_free(bitfield *bf) {
    free(bf);
}

// Bits at or beyond max_bits are ignored by set and clear and read as unset.
void bitfield_set(bitfield *bf, size_t bit) {
    if (bit < bf->max_bits) bf->bits[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
}

void bitfield_clear(bitfield *bf, size_t bit) {
    if (bit < bf->max_bits) bf->bits[bit / 8] &= static_cast<uint8_t>(~(1 << (bit % 8)));
}

int bitfield_is_set(bitfield *bf, size_t bit) {
    return bit < bf->max_bits && (bf->bits[bit / 8] & (1 << (bit % 8)));
}

// The result is -1 when every bit is set or when max_bits is 0.
int bitfield_get_first_zero(bitfield *bf) {
    for (size_t i = 0; i < bf->max_bits; i++)
        if (!(bf->bits[i / 8] & (1 << (i % 8)))) return static_cast<int>(i);
    return -1;
}

int random_mac_addr(uint8_t *addr) {
    if (os_get_random(addr, 6) < 0) return -1;
    // In the first octet the group bit is cleared and the locally administered bit is set, so the
    // address is a valid unicast one.
    addr[0] &= 0xfe;
    addr[0] |= 0x02;
    return 0;
}

// Only the last three octets are random. The first octet still gets the same two bit changes, so
// the kept prefix changes if it lacked them.
int random_mac_addr_keep_oui(uint8_t *addr) {
    if (os_get_random(addr + 3, 3) < 0) return -1;
    addr[0] &= 0xfe;
    addr[0] |= 0x02;
    return 0;
}

// Only the bytes up to the first NUL are zeroed before freeing.
void str_clear_free(char *str) {
    if (str != nullptr) {
        explicit_bzero(str, strlen(str));
        free(str);
    }
}

void bin_clear_free(void *bin, size_t len) {
    if (bin != nullptr) {
        explicit_bzero(bin, len);
        free(bin);
    }
}
