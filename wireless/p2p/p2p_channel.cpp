// P2P channel lists: conversions through the global operating-class table, intersection,
// union and filtering of lists, membership, preferred channels, and the random choices of
// operating and social channels and of SSID and passphrase characters.
#include "wireless/p2p/p2p_channel.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/os.h"
#include "wireless/core/text.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/p2p/p2p_i.h"

#include <cstdio>
#include <cstring>

namespace {

// Returns 0 when the random source fails, so the callers' modulo then picks index 0.
uint32_t random_u32() {
    uint32_t r = 0;
    if (os_get_random(reinterpret_cast<unsigned char *>(&r), sizeof(r)) != 0) return 0;
    return r;
}

// Returns the first class with that number, or null if none has it.
const p2p_reg_class *find_class(const p2p_channels *list, uint8_t reg_class) {
    for (size_t i = 0; i < list->reg_classes; i++)
        if (list->reg_class[i].reg_class == reg_class) return &list->reg_class[i];
    return nullptr;
}

bool class_has(const p2p_reg_class *c, uint8_t channel) {
    for (size_t i = 0; i < c->channels; i++)
        if (c->channel[i] == channel) return true;
    return false;
}

} // namespace

int p2p_channel_to_freq(int op_class, int channel) {
    // The range is checked before narrowing, so a value like 256 is refused instead of wrapping to
    // 0.
    if (op_class < 0 || op_class > 255 || channel < 0 || channel > 255) return -1;
    return ieee80211_chan_to_freq(nullptr, static_cast<uint8_t>(op_class), static_cast<uint8_t>(channel));
}

int p2p_freq_to_channel(unsigned int freq, uint8_t *op_class, uint8_t *channel) {
    // Maps with a secondary-channel offset of 0 and HT width. A frequency outside the table gives
    // -1.
    if (ieee80211_freq_to_channel_ext(freq, 0, VHT_CHANWIDTH_USE_HT, op_class, channel) == HW_MODE_UNKNOWN)
        return -1;
    return 0;
}

void p2p_channels_intersect(const p2p_channels *a, const p2p_channels *b, p2p_channels *res) {
    // res is cleared first, so it must not alias a or b.
    memset(res, 0, sizeof(*res));
    for (size_t i = 0; i < a->reg_classes; i++) {
        const p2p_reg_class *ac = &a->reg_class[i];
        const p2p_reg_class *bc = find_class(b, ac->reg_class);
        if (bc == nullptr) continue;
        // The next free slot is filled tentatively. If no channel is shared, reg_classes is not
        // advanced and the slot is reused by the next class.
        p2p_reg_class *rc = &res->reg_class[res->reg_classes];
        rc->reg_class = ac->reg_class;
        rc->channels = 0;
        // Classes and channels keep a's order, and the result is capped at
        // P2P_MAX_REG_CLASS_CHANNELS per class.
        for (size_t j = 0; j < ac->channels && rc->channels < P2P_MAX_REG_CLASS_CHANNELS; j++)
            if (class_has(bc, ac->channel[j])) rc->channel[rc->channels++] = ac->channel[j];
        if (rc->channels > 0) res->reg_classes++;
        if (res->reg_classes == P2P_MAX_REG_CLASSES) break;
    }
}

void p2p_channels_union_inplace(p2p_channels *res, const p2p_channels *b) {
    // First pass: channels of b missing from a class that res already has are appended, up to the
    // per-class cap.
    for (size_t i = 0; i < res->reg_classes; i++) {
        p2p_reg_class *rc = &res->reg_class[i];
        const p2p_reg_class *bc = find_class(b, rc->reg_class);
        if (bc == nullptr) continue;
        for (size_t j = 0; j < bc->channels && rc->channels < P2P_MAX_REG_CLASS_CHANNELS; j++)
            if (!class_has(rc, bc->channel[j])) rc->channel[rc->channels++] = bc->channel[j];
    }
    // Second pass: b's classes that res lacks are copied whole. A class that appears twice in b is
    // copied only once, because the first copy is found in res afterwards.
    for (size_t i = 0; i < b->reg_classes && res->reg_classes < P2P_MAX_REG_CLASSES; i++) {
        const p2p_reg_class *bc = &b->reg_class[i];
        if (find_class(res, bc->reg_class) != nullptr) continue;
        res->reg_class[res->reg_classes++] = *bc;
    }
}

void p2p_channels_union(const p2p_channels *a, const p2p_channels *b, p2p_channels *res) {
    *res = *a;
    p2p_channels_union_inplace(res, b);
}

void p2p_channels_remove_freqs(p2p_channels *chan, const freq_range_list *list) {
    if (list == nullptr || list->num == 0) return;
    size_t out = 0;
    for (size_t i = 0; i < chan->reg_classes; i++) {
        // Works on a copy of the class and writes it back only if some channel survives, so
        // emptied classes disappear and the rest are compacted.
        p2p_reg_class c = chan->reg_class[i];
        size_t kept = 0;
        for (size_t j = 0; j < c.channels; j++) {
            const int freq = p2p_channel_to_freq(c.reg_class, c.channel[j]);
            // Channels without a frequency are kept.
            if (freq > 0 && freq_range_list_includes(list, static_cast<unsigned int>(freq))) continue;
            c.channel[kept++] = c.channel[j];
        }
        c.channels = kept;
        if (kept > 0) chan->reg_class[out++] = c;
    }
    // Slots past the new count are zeroed.
    for (size_t i = out; i < chan->reg_classes; i++)
        memset(&chan->reg_class[i], 0, sizeof(chan->reg_class[i]));
    chan->reg_classes = out;
}

int p2p_channels_includes(const p2p_channels *channels, uint8_t reg_class, uint8_t channel) {
    for (size_t i = 0; i < channels->reg_classes; i++) {
        const p2p_reg_class *c = &channels->reg_class[i];
        if (c->reg_class == reg_class && class_has(c, channel)) return 1;
    }
    return 0;
}

int p2p_channels_includes_freq(const p2p_channels *channels, unsigned int freq) {
    for (size_t i = 0; i < channels->reg_classes; i++) {
        const p2p_reg_class *c = &channels->reg_class[i];
        for (size_t j = 0; j < c->channels; j++)
            if (p2p_channel_to_freq(c->reg_class, c->channel[j]) == static_cast<int>(freq)) return 1;
    }
    return 0;
}

int p2p_supported_freq(const p2p_module *p2p, unsigned int freq) {
    uint8_t op_class, channel;
    // A frequency with no class and channel is never supported.
    if (p2p_freq_to_channel(freq, &op_class, &channel) < 0) return 0;
    return p2p_channels_includes(&p2p->cfg->channels, op_class, channel);
}

int p2p_supported_freq_go(const p2p_module *p2p, unsigned int freq) {
    if (!p2p_supported_freq(p2p, freq)) return 0;
    // The frequency must also lie outside the no-GO ranges.
    return !freq_range_list_includes(&p2p->no_go_freq, freq);
}

int p2p_supported_freq_cli(const p2p_module *p2p, unsigned int freq) {
    uint8_t op_class, channel;
    if (p2p_freq_to_channel(freq, &op_class, &channel) < 0) return 0;
    // Accepted if either the main channel list or the client-only list has it.
    return p2p_channels_includes(&p2p->cfg->channels, op_class, channel) ||
           p2p_channels_includes(&p2p->cfg->cli_channels, op_class, channel);
}

unsigned int p2p_get_pref_freq(const p2p_module *p2p, const p2p_channels *channels) {
    const p2p_module_config *cfg = p2p->cfg;
    // Returns 0 when no preferred channels are set or none is usable.
    if (cfg->pref_chan == nullptr || cfg->num_pref_chan == 0) return 0;
    const p2p_channels *list = channels != nullptr ? channels : &cfg->channels;
    // The configured order decides: the first preferred channel present in the list that also maps
    // to a frequency wins.
    for (unsigned int i = 0; i < cfg->num_pref_chan; i++) {
        const p2p_pref_chan &pc = cfg->pref_chan[i];
        if (!p2p_channels_includes(list, pc.op_class, pc.chan)) continue;
        const int freq = p2p_channel_to_freq(pc.op_class, pc.chan);
        if (freq > 0) return static_cast<unsigned int>(freq);
    }
    return 0;
}

void p2p_channels_dump(p2p_module *p2p, const char *title, const p2p_channels *chan) {
    if (p2p->cfg->hooks.debug_text == nullptr) return;
    char buf[500];
    char *pos = buf;
    char *end = buf + sizeof(buf);
    *pos = '\0';
    for (size_t i = 0; i < chan->reg_classes; i++) {
        const p2p_reg_class *c = &chan->reg_class[i];
        int n = snprintf(pos, static_cast<size_t>(end - pos), " %u:", c->reg_class);
        // pos advances only past pieces written whole. At the first one that does not fit, the
        // loop stops.
        if (n < 0 || n >= end - pos) break;
        pos += n;
        for (size_t j = 0; j < c->channels; j++) {
            n = snprintf(pos, static_cast<size_t>(end - pos), "%s%u", j == 0 ? "" : ",", c->channel[j]);
            if (n < 0 || n >= end - pos) break;
            pos += n;
        }
    }
    p2p_dbg(p2p, "%s:%s", title, buf);
}

int p2p_channel_select(const p2p_channels *chans, const int *classes, uint8_t *op_class,
                       uint8_t *op_channel) {
    int first_class[2] = {0, 0};
    // With no class list given, the first class that has channels is used. classes must otherwise
    // end with a 0 entry.
    if (classes == nullptr) {
        for (size_t i = 0; i < chans->reg_classes; i++)
            if (chans->reg_class[i].channels > 0) {
                first_class[0] = chans->reg_class[i].reg_class;
                break;
            }
        if (first_class[0] == 0) return -1;
        classes = first_class;
    }
    for (size_t k = 0; classes[k] != 0; k++) {
        for (size_t i = 0; i < chans->reg_classes; i++) {
            const p2p_reg_class *c = &chans->reg_class[i];
            if (c->reg_class != classes[k] || c->channels == 0) continue;
            *op_class = c->reg_class;
            *op_channel = c->channel[random_u32() % c->channels];
            return 0;
        }
    }
    return -1;
}

int p2p_channel_random_social(const p2p_channels *chans, uint8_t *op_class, uint8_t *op_channel) {
    uint8_t chan[4];
    unsigned int num = 0;
    static const uint8_t social[] = {1, 6, 11};
    // Collects the channels 1, 6 and 11 of class 81 and channel 2 of class 180, at most four in
    // all.
    for (uint8_t c : social)
        if (p2p_channels_includes(chans, 81, c)) chan[num++] = c;
    if (p2p_channels_includes(chans, 180, 2)) chan[num++] = 2;
    if (num == 0) return -1;
    *op_channel = chan[random_u32() % num];
    *op_class = *op_channel == 2 ? 180 : 81;
    return 0;
}

unsigned int p2p_channels_to_freqs(const p2p_channels *channels, int *freq_list, unsigned int max_len) {
    if (max_len == 0) return 0;
    unsigned int num = 0;
    // One slot is kept for the 0 terminator, so max_len 4 gives at most 3 frequencies. Channels
    // without a frequency are skipped, and repeated frequencies are added once.
    for (size_t i = 0; i < channels->reg_classes && num < max_len - 1; i++) {
        const p2p_reg_class *c = &channels->reg_class[i];
        for (size_t j = 0; j < c->channels && num < max_len - 1; j++) {
            const int freq = p2p_channel_to_freq(c->reg_class, c->channel[j]);
            if (freq < 0) continue;
            bool seen = false;
            for (unsigned int k = 0; k < num; k++)
                if (freq_list[k] == freq) seen = true;
            if (!seen) freq_list[num++] = freq;
        }
    }
    freq_list[num] = 0;
    return num;
}

int p2p_random(char *buf, size_t len) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t *val = reinterpret_cast<uint8_t *>(buf);
    // The random bytes are drawn into buf itself and then mapped in place. No terminator is
    // written.
    if (random_pool_get_bytes(val, len) < 0) return -1;
    for (size_t i = 0; i < len; i++)
        buf[i] = letters[val[i] % 62];
    return 0;
}
