// P2P channel lists: channels grouped by operating class, their set operations and the
// random choices of social and operating channels.
#pragma once

#include <cstddef>
#include <cstdint>

struct freq_range_list;
struct p2p_module;

// At most this many operating classes fit in one p2p_channels.
constexpr size_t P2P_MAX_REG_CLASSES = 15;
// At most this many channel numbers fit under one operating class.
constexpr size_t P2P_MAX_REG_CLASS_CHANNELS = 20;

// One operating class and the channel numbers listed under it.
struct p2p_reg_class {
    uint8_t reg_class;
    uint8_t channel[P2P_MAX_REG_CLASS_CHANNELS];
    // The number of entries of channel in use; it must not exceed P2P_MAX_REG_CLASS_CHANNELS, or
    // readers of the array run past its end.
    size_t channels;
};

// Channels grouped by operating class: the first reg_classes entries of reg_class are in use.
struct p2p_channels {
    p2p_reg_class reg_class[P2P_MAX_REG_CLASSES];
    // It must not exceed P2P_MAX_REG_CLASSES.
    size_t reg_classes;
};

int p2p_channel_to_freq(int op_class, int channel);
int p2p_freq_to_channel(unsigned int freq, uint8_t *op_class, uint8_t *channel);

// The result goes to a separate res, which leaves a and b unchanged.
void p2p_channels_intersect(const p2p_channels *a, const p2p_channels *b, p2p_channels *res);
// Merges b into res itself, unlike p2p_channels_union, which writes to a third list.
void p2p_channels_union_inplace(p2p_channels *res, const p2p_channels *b);
void p2p_channels_union(const p2p_channels *a, const p2p_channels *b, p2p_channels *res);
void p2p_channels_remove_freqs(p2p_channels *chan, const freq_range_list *list);
int p2p_channels_includes(const p2p_channels *channels, uint8_t reg_class, uint8_t channel);
int p2p_channels_includes_freq(const p2p_channels *channels, unsigned int freq);
int p2p_supported_freq(const p2p_module *p2p, unsigned int freq);
int p2p_supported_freq_go(const p2p_module *p2p, unsigned int freq);
int p2p_supported_freq_cli(const p2p_module *p2p, unsigned int freq);
unsigned int p2p_get_pref_freq(const p2p_module *p2p, const p2p_channels *channels);
void p2p_channels_dump(p2p_module *p2p, const char *title, const p2p_channels *chan);
int p2p_channel_select(const p2p_channels *chans, const int *classes, uint8_t *op_class, uint8_t *op_channel);
int p2p_channel_random_social(const p2p_channels *chans, uint8_t *op_class, uint8_t *op_channel);
unsigned int p2p_channels_to_freqs(const p2p_channels *channels, int *freq_list, unsigned int max_len);
int p2p_random(char *buf, size_t len);
