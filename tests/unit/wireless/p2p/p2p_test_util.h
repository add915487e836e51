// A module configuration for tests: a named device on the social channels with every
// hook that a test air records.
#pragma once

#include "wireless/p2p/p2p_i.h"

#include <cstring>

inline p2p_channels p2p_test_social_channels() {
    p2p_channels c{};
    c.reg_classes = 1;
    c.reg_class[0].reg_class = 81;
    for (uint8_t ch = 1; ch <= 11; ch++)
        c.reg_class[0].channel[c.reg_class[0].channels++] = ch;
    return c;
}

inline p2p_module_config p2p_test_config() {
    p2p_module_config cfg{};
    memcpy(cfg.country, "XX\x04", 3);
    cfg.reg_class = 81;
    cfg.channel = 6;
    cfg.op_reg_class = 81;
    cfg.op_channel = 1;
    cfg.channels = p2p_test_social_channels();
    static const uint8_t addr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(cfg.dev_addr, addr, 6);
    static const uint8_t type[8] = {0x00, 0x01, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01};
    memcpy(cfg.pri_dev_type, type, 8);
    cfg.dev_name = const_cast<char *>("qmr-p2p");
    cfg.manufacturer = const_cast<char *>("qmr");
    cfg.max_peers = 100;
    cfg.passphrase_len = 8;
    return cfg;
}
