// WPS attributes and elements: the parser's bounds and quirks, the builders, the element
// framing, the element readers, the BSS reply text and the credential rules.
#include "wireless/core/wps_credential.h"
#include "wireless/wps/wps_attr.h"

#include "wps_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const Bytes kMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

int parseBytes(const Bytes &b, wps_attribute_table *t) {
    return wps_parse_attributes_raw(b.data(), b.size(), t);
}

// A single stray byte is tolerated only right after a Network Key. The same byte after an SSID
// fails the whole parse.
TEST(WpsAttrParse, StrayByteIsSteppedOverOnlyBehindANetworkKey) {
    wps_attribute_table t;
    const Bytes afterKey =
        cat({attr(ATTR_NETWORK_KEY, text("password1")), {0x00}, attr(ATTR_MSG_TYPE, {WPS_M8})});
    // The key length stays 9 ("password1"), so the skipped byte is not folded into the key, and
    // the Message Type behind it is still read.
    ASSERT_EQ(0, parseBytes(afterKey, &t));
    ASSERT_NE(nullptr, t.network_key);
    EXPECT_EQ(9, t.network_key_len);
    ASSERT_NE(nullptr, t.msg_type);
    EXPECT_EQ(WPS_M8, *t.msg_type);

    const Bytes afterSsid = cat({attr(ATTR_SSID, text("net")), {0x00}, attr(ATTR_MSG_TYPE, {WPS_M8})});
    EXPECT_EQ(-1, parseBytes(afterSsid, &t));
}

TEST(WpsAttrParse, TrailingZeroPaddingOfAnyLengthParses) {
    wps_attribute_table t;
    // One to three trailing zeros fail, because they are shorter than a four-byte header. Zero
    // padding, and any run of four or more, parses.
    for (size_t pad : {0u, 1u, 3u, 4u, 5u, 17u, 200u}) {
        SCOPED_TRACE(pad);
        Bytes b = cat({attr(ATTR_VERSION, {0x10}), Bytes(pad, 0)});
        // Fewer than four zero bytes are not a header: they only parse when absent.
        EXPECT_EQ(pad > 0 && pad < 4 ? -1 : 0, parseBytes(b, &t));
        // The table is only inspected when the parse was expected to succeed.
        if (pad == 0 || pad >= 4) {
            EXPECT_NE(nullptr, t.version);
        }
    }
    // Four zero bytes in the middle are stepped over.
    const Bytes mid = cat({attr(ATTR_VERSION, {0x10}), Bytes(4, 0), attr(ATTR_MSG_TYPE, {WPS_M1})});
    // The attribute after the four-zero run is still reached, so the walk continues past it.
    ASSERT_EQ(0, parseBytes(mid, &t));
    EXPECT_NE(nullptr, t.msg_type);
}

TEST(WpsAttrParse, CredentialsBeyondTenAreIgnoredForeignExtensionsBeyondTenFail) {
    wps_attribute_table t;
    Bytes creds;
    // Eleven Credential attributes, each holding one byte equal to its index, 0 through 10.
    for (int i = 0; i < 11; i++)
        creds = cat({creds, attr(ATTR_CRED, {static_cast<uint8_t>(i)})});
    ASSERT_EQ(0, parseBytes(creds, &t));
    EXPECT_EQ(10u, t.num_cred);
    // The tenth slot holds 9, so the first ten are kept and the eleventh (value 10) is dropped
    // without an error.
    EXPECT_EQ(9, t.cred[9][0]);

    Bytes ext;
    for (int i = 0; i < 10; i++)
        ext = cat({ext, attr(ATTR_VENDOR_EXT, {0x00, 0x10, 0x18, static_cast<uint8_t>(i)})});
    ASSERT_EQ(0, parseBytes(ext, &t));
    EXPECT_EQ(10u, t.num_vendor_ext);
    // An eleventh foreign extension turns the parse into a failure instead of being dropped.
    ext = cat({ext, attr(ATTR_VENDOR_EXT, {0x00, 0x10, 0x18, 0x0a})});
    EXPECT_EQ(-1, parseBytes(ext, &t));

    // A foreign extension longer than 1024 bytes fails; one shorter than 3 is skipped.
    Bytes longExt = {0x00, 0x10, 0x18};
    // 1025 value bytes in total, prefix included.
    longExt.resize(1025, 0x41);
    EXPECT_EQ(-1, parseBytes(attr(ATTR_VENDOR_EXT, longExt), &t));
    ASSERT_EQ(0, parseBytes(attr(ATTR_VENDOR_EXT, {0x00, 0x10}), &t));
    // The count is 0 even though earlier parses of this table reached ten, so a parse does not
    // carry counts over.
    EXPECT_EQ(0u, t.num_vendor_ext);
}

// One row of the length table: attribute type, value length, expected parse result, whether the
// field is set afterwards, and which field to look at.
struct LengthCase {
    uint16_t type;
    size_t len;
    int result; // of the parse
    bool kept;  // value in the table afterwards
    // A member pointer lets one loop check a different table field per row; it is null for the
    // unknown type.
    const uint8_t *wps_attribute_table::*slot;
};

// The rows show three outcomes. Fixed-size fields of the wrong size (hash, nonce, message type)
// fail. Over-long names, SSIDs and public keys outside 190 to 192 bytes are dropped while the
// parse still returns 0. In-range values are kept. Secondary device types pass at 128 but fail at
// 12 and 136, and OOB passwords pass at 40 but fail at 21 and 55.
TEST(WpsAttrParse, AttributeLengthsAreCheckedOrBounded) {
    const LengthCase cases[] = {
        {ATTR_DEV_NAME, 32, 0, true, &wps_attribute_table::dev_name},
        {ATTR_DEV_NAME, 33, 0, false, &wps_attribute_table::dev_name},
        {ATTR_SSID, 33, 0, false, &wps_attribute_table::ssid},
        {ATTR_PUBLIC_KEY, 189, 0, false, &wps_attribute_table::public_key},
        {ATTR_PUBLIC_KEY, 190, 0, true, &wps_attribute_table::public_key},
        {ATTR_PUBLIC_KEY, 192, 0, true, &wps_attribute_table::public_key},
        {ATTR_PUBLIC_KEY, 193, 0, false, &wps_attribute_table::public_key},
        {ATTR_E_HASH1, 31, -1, false, &wps_attribute_table::e_hash1},
        {ATTR_E_HASH1, 32, 0, true, &wps_attribute_table::e_hash1},
        {ATTR_ENROLLEE_NONCE, 15, -1, false, &wps_attribute_table::enrollee_nonce},
        {ATTR_MSG_TYPE, 2, -1, false, &wps_attribute_table::msg_type},
        {ATTR_SECONDARY_DEV_TYPE_LIST, 12, -1, false, &wps_attribute_table::sec_dev_type_list},
        {ATTR_SECONDARY_DEV_TYPE_LIST, 136, -1, false, &wps_attribute_table::sec_dev_type_list},
        {ATTR_SECONDARY_DEV_TYPE_LIST, 128, 0, true, &wps_attribute_table::sec_dev_type_list},
        {ATTR_OOB_DEVICE_PASSWORD, 21, -1, false, &wps_attribute_table::oob_dev_password},
        {ATTR_OOB_DEVICE_PASSWORD, 55, -1, false, &wps_attribute_table::oob_dev_password},
        {ATTR_OOB_DEVICE_PASSWORD, 40, 0, true, &wps_attribute_table::oob_dev_password},
        {0x1234, 7, 0, false, nullptr},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type << std::dec << " len " << c.len);
        // The rest of the stream still parses around a skipped value.
        const Bytes b =
            cat({attr(ATTR_VERSION, {0x10}), attr(c.type, Bytes(c.len, 0x31)), attr(ATTR_MSG_TYPE, {4})});
        // A fresh table per row, so one row's fields cannot satisfy the next row's check.
        wps_attribute_table t;
        ASSERT_EQ(c.result, parseBytes(b, &t));
        if (c.slot != nullptr) {
            EXPECT_EQ(c.kept, t.*c.slot != nullptr);
        }
        // A non-null Message Type shows the attribute after a dropped value was still parsed.
        if (c.result == 0) {
            EXPECT_NE(nullptr, t.msg_type);
        }
    }
    // Texts longer than their field keep their position with a capped length.
    wps_attribute_table t;
    // A 100-byte manufacturer comes back with length 64, and a 40-byte model name with 32.
    ASSERT_EQ(0, parseBytes(attr(ATTR_MANUFACTURER, Bytes(100, 'm')), &t));
    EXPECT_EQ(64, t.manufacturer_len);
    ASSERT_EQ(0, parseBytes(attr(ATTR_MODEL_NAME, Bytes(40, 'm')), &t));
    EXPECT_EQ(32, t.model_name_len);
    // A short OOB password must carry the connection-handover password ID at offset 20.
    Bytes oob(30, 0);
    // Thirty bytes is short enough for the ID check to apply. With byte 20 left zero, byte 21 is
    // the low half of the ID. The same buffer passes with the handover ID and fails with 16.
    oob[21] = DEV_PW_NFC_CONNECTION_HANDOVER;
    EXPECT_EQ(0, parseBytes(attr(ATTR_OOB_DEVICE_PASSWORD, oob), &t));
    oob[21] = 16;
    EXPECT_EQ(-1, parseBytes(attr(ATTR_OOB_DEVICE_PASSWORD, oob), &t));
}

TEST(WpsAttrParse, TruncatedOrShortHeadersFail) {
    wps_attribute_table t;
    // Three bytes cannot hold the four-byte header. The next input declares a value length of 2
    // but carries only one byte. Empty input is accepted.
    EXPECT_EQ(-1, parseBytes({0x10, 0x4a, 0x00}, &t));
    EXPECT_EQ(-1, parseBytes({0x10, 0x4a, 0x00, 0x02, 0x10}, &t));
    EXPECT_EQ(0, parseBytes({}, &t));
}

TEST(WpsAttrParse, WfaSubelementsAreCheckedAndAShortWalkEndsQuietly) {
    wps_attribute_table t;
    // After the prefix 00 37 2a come subelements laid out as id, length, value: 0x00/1 holding
    // 0x20, 0x01/6 holding a six-byte address, 0x03/1 and 0x05/2.
    const Bytes good = attr(ATTR_VENDOR_EXT, {0x00, 0x37, 0x2a, 0x00, 0x01, 0x20, 0x01, 0x06, 1,    2,   3,
                                              4,    5,    6,    0x03, 0x01, 0x01, 0x05, 0x02, 0x00, 0x80});
    ASSERT_EQ(0, parseBytes(good, &t));
    ASSERT_NE(nullptr, t.version2);
    EXPECT_EQ(0x20, *t.version2);
    EXPECT_EQ(6, t.authorized_macs_len);
    EXPECT_NE(nullptr, t.request_to_enroll);
    EXPECT_NE(nullptr, t.registrar_configuration_methods);
    // A WFA extension fills its own fields and is not counted among the vendor extensions.
    EXPECT_EQ(0u, t.num_vendor_ext);
    // A wrong length of a fixed subelement fails the parse.
    EXPECT_EQ(-1, parseBytes(attr(ATTR_VENDOR_EXT, {0x00, 0x37, 0x2a, 0x00, 0x02, 0x20, 0x20}), &t));
    // A subelement running past the attribute ends the walk.
    ASSERT_EQ(0, parseBytes(attr(ATTR_VENDOR_EXT, {0x00, 0x37, 0x2a, 0x00, 0x01, 0x20, 0x01, 0x09, 1}), &t));
    EXPECT_NE(nullptr, t.version2);
    EXPECT_EQ(nullptr, t.authorized_macs);
}

TEST(WpsAttrBuild, WfaExtensionAndRoomChecks) {
    WpsBuf b(wpa_buf_alloc(100));
    const Bytes macs = cat({kMac, Bytes(6, 0xff)});
    // Request to Enroll set, two addresses given.
    ASSERT_EQ(0, wps_put_wfa_extension(b.get(), 1, macs.data(), 2));
    // The header 1049 0017 gives a 23-byte value: 3 prefix + 3 Version2 + 3 Request to Enroll + 2
    // + 12 for the two addresses. Request to Enroll precedes the address list.
    EXPECT_EQ("1049001700372a000120030101010c021122334455ffffffffffff", hexOf(bytesOf(b.get())));

    // Version2 alone needs 10 bytes, with Request to Enroll 13, plus 2 + 6 per address.
    for (size_t room : {9u, 10u}) {
        WpsBuf small(wpa_buf_alloc(room));
        EXPECT_EQ(room >= 10 ? 0 : -1, wps_put_wfa_extension(small.get(), 0, nullptr, 0));
    }
    WpsBuf twelve(wpa_buf_alloc(12));
    // Twelve bytes is one short of the 13 that Request to Enroll needs. The buffer length stays 0,
    // so a failed build leaves nothing partial behind.
    EXPECT_EQ(-1, wps_put_wfa_extension(twelve.get(), 1, nullptr, 0));
    EXPECT_EQ(0u, wpa_buf_len(twelve.get()));
    WpsBuf eighteen(wpa_buf_alloc(18 + 2));
    // Two addresses need 10 + 2 + 12 = 24 bytes, more than the 20 available.
    EXPECT_EQ(-1, wps_put_wfa_extension(eighteen.get(), 0, macs.data(), 2));

    // Version needs 5 bytes and UUID-E 20; other builders check their room as well and
    // never write past the buffer.
    WpsBuf four(wpa_buf_alloc(4));
    EXPECT_EQ(-1, wps_build_version(four.get()));
    WpsBuf nineteen(wpa_buf_alloc(19));
    const uint8_t uuid[16] = {};
    EXPECT_EQ(-1, wps_build_uuid_e(nineteen.get(), uuid));
    // The MAC attribute takes 10 bytes (4 header + 6). The first call fits in 19 and returns 0;
    // the second finds 9 bytes left and returns -1. The sum is therefore -1 and the length 10. The
    // zeroed UUID array doubles as the address source.
    EXPECT_EQ(-1, wps_build_mac_addr(nineteen.get(), uuid) + wps_build_mac_addr(nineteen.get(), uuid));
    EXPECT_EQ(10u, wpa_buf_len(nineteen.get()));
}

TEST(WpsAttrBuild, EmptyDeviceTextsAreSentAsOneBlank) {
    // Value-initialised, so every text except the two set below is null. Both null and "" go out
    // as a single space.
    wps_device_data dev{};
    char name[] = "qmr";
    char empty[] = "";
    dev.device_name = name;
    dev.manufacturer = empty;
    // Byte 1 is the low byte of the big-endian category, giving category 1.
    dev.pri_dev_type[1] = 1;
    WpsBuf b(wpa_buf_alloc(200));
    ASSERT_EQ(0, wps_build_device_attrs(&dev, b.get()));
    // The expected order is manufacturer, model name, model number, serial number, primary device
    // type, device name.
    const Bytes expected =
        cat({attr(ATTR_MANUFACTURER, {' '}), attr(ATTR_MODEL_NAME, {' '}), attr(ATTR_MODEL_NUMBER, {' '}),
             attr(ATTR_SERIAL_NUMBER, {' '}), attr(ATTR_PRIMARY_DEV_TYPE, {0, 1, 0, 0, 0, 0, 0, 0}),
             attr(ATTR_DEV_NAME, text("qmr"))});
    EXPECT_EQ(hexOf(expected), hexOf(bytesOf(b.get())));

    // OS Version goes out with its top bit set.
    dev.os_version = 0x01020304;
    WpsBuf os(wpa_buf_alloc(10));
    ASSERT_EQ(0, wps_build_os_version(&dev, os.get()));
    // Header 102d 0004, then 0x01020304 with bit 31 set: 81020304.
    EXPECT_EQ("102d000481020304", hexOf(bytesOf(os.get())));
}

TEST(WpsAttrBuild, PeerDeviceAttributesAreCopiedAndAllSixRequired) {
    const Bytes group = cat({attr(ATTR_MANUFACTURER, text("Maker")), attr(ATTR_MODEL_NAME, text("Model")),
                             attr(ATTR_MODEL_NUMBER, text("7")), attr(ATTR_SERIAL_NUMBER, text("123")),
                             attr(ATTR_PRIMARY_DEV_TYPE, {0, 6, 0, 0x50, 0xf2, 4, 0, 1}),
                             attr(ATTR_DEV_NAME, text("Printer"))});
    wps_attribute_table t;
    ASSERT_EQ(0, parseBytes(group, &t));
    wps_device_data dev{};
    // The strings are copied out of the table, which only points into `group`.
    ASSERT_EQ(0, wps_process_device_attrs(&dev, &t));
    EXPECT_STREQ("Maker", dev.manufacturer);
    EXPECT_STREQ("Printer", dev.device_name);
    char devtype[32];
    // Category in decimal, the middle eight bytes in upper-case hex, subcategory in decimal.
    EXPECT_STREQ("6-0050F204-1", wps_dev_type_bin2str(dev.pri_dev_type, devtype, sizeof(devtype)));
    // Releases the strings copied in by the process call.
    wps_device_data_free(&dev);

    // Clearing any one of the six table pointers is enough to fail the group.
    t.serial_number = nullptr;
    wps_device_data other{};
    EXPECT_EQ(-1, wps_process_device_attrs(&other, &t));
    // Freed even after a failed call, in case some fields were copied before the missing one was
    // found.
    wps_device_data_free(&other);
}

TEST(WpsAttrBuild, DeviceTypeText) {
    uint8_t dt[8];
    ASSERT_EQ(0, wps_dev_type_str2bin("1-0050F204-1", dt));
    EXPECT_EQ("00010050f2040001", hexOf(dt, 8));
    // Category 10 becomes 000a, and lower-case hex is accepted.
    ASSERT_EQ(0, wps_dev_type_str2bin("10-0050f204-5", dt));
    EXPECT_EQ("000a0050f2040005", hexOf(dt, 8));
    // Rejected: missing parts, a non-hex digit, a six-digit middle part, a non-numeric category,
    // and the empty string.
    for (const char *bad : {"1", "1-0050F204", "1-0050F2G4-1", "1-0050F2-1", "x-0050F204-1", ""})
        EXPECT_EQ(-1, wps_dev_type_str2bin(bad, dt)) << bad;
}

// Each element is 0xdd, a length, the four prefix bytes 0050f204 and at most 251 payload bytes, so
// lengths reach 255. For example, 300 bytes split as 251 + 49, giving lengths 255 and 53.
TEST(WpsElement, LongStreamsAreCutInto251ByteElementsAndJoinedAgain) {
    struct Case {
        size_t len;
        std::vector<size_t> elementLengths;
    };
    // 252 bytes spill one byte into a second element of length 5. An empty stream yields no
    // element at all.
    const Case cases[] = {{300, {255, 53}}, {251, {255}}, {252, {255, 5}}, {10, {14}}, {0, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        Bytes stream(c.len);
        for (size_t i = 0; i < c.len; i++)
            stream[i] = static_cast<uint8_t>(i * 7);
        WpsBuf ie(wps_ie_encapsulate(wpa_buf_alloc_copy(stream.data(), stream.size())));
        ASSERT_NE(nullptr, ie);
        const Bytes out = bytesOf(ie.get());
        size_t pos = 0;
        for (size_t elen : c.elementLengths) {
            ASSERT_LE(pos + 6, out.size());
            EXPECT_EQ(0xdd, out[pos]);
            EXPECT_EQ(elen, out[pos + 1]);
            EXPECT_EQ("0050f204", hexOf(&out[pos + 2], 4));
            // Steps over the two-byte element header plus its length.
            pos += 2 + elen;
        }
        // No bytes remain after the last element.
        EXPECT_EQ(out.size(), pos);
        if (c.len == 0) continue;
        // Other elements between the WPS ones do not disturb the reassembly.
        Bytes framed = cat({{0x00, 0x03, 'a', 'b', 'c'}, out, {0xdd, 0x05, 0x00, 0x50, 0xf2, 0x02, 0x01}});
        WpsBuf joined(wps_ie_reassemble(framed.data(), framed.size()));
        ASSERT_NE(nullptr, joined);
        EXPECT_EQ(hexOf(stream), hexOf(bytesOf(joined.get())));
    }
}

// Wraps a bare attribute stream. The readers below take reassembled payload, not framed elements.
WpsBuf payload(const Bytes &b) {
    return bufOf(b);
}

TEST(WpsElement, ReadersOfSelectedRegistrarAndAuthorizedMacs) {
    const Bytes v2 = attr(ATTR_VENDOR_EXT, {0x00, 0x37, 0x2a, 0x00, 0x01, 0x20});
    const Bytes selected = attr(ATTR_SELECTED_REGISTRAR, {1});
    const Bytes pbc = attr(ATTR_DEV_PASSWORD_ID, {0, 4});
    const Bytes pin = attr(ATTR_DEV_PASSWORD_ID, {0, 0});

    WpsBuf pbcIe = payload(cat({attr(ATTR_VERSION, {0x10}), selected, pbc, v2}));
    // Selected Registrar plus password ID 4 counts as push-button, and therefore not as a PIN.
    EXPECT_EQ(1, wps_ie_is_pbc_active(pbcIe.get()));
    EXPECT_EQ(0, wps_ie_is_pin_active(pbcIe.get()));

    // A version-1 element (no Version2) with an active PIN registrar authorises anybody
    // when the fallback is allowed.
    WpsBuf v1Pin = payload(cat({attr(ATTR_VERSION, {0x10}), selected, pin}));
    EXPECT_EQ(1, wps_ie_is_pin_active(v1Pin.get()));
    // The last argument enables the version-1 fallback. It yields 1 here and 0 when turned off.
    EXPECT_EQ(1, wps_ie_authorizes_addr(v1Pin.get(), kMac.data(), 1));
    EXPECT_EQ(0, wps_ie_authorizes_addr(v1Pin.get(), kMac.data(), 0));

    const Bytes other = {0x02, 0, 0, 0, 0, 9};
    const Bytes bcast(6, 0xff);
    struct Case {
        Bytes macs;
        int expected;
    };
    // The first list entry that matches decides: the exact address gives 2 and broadcast gives 1.
    // Broadcast ahead of kMac gives 1, while kMac ahead of broadcast gives 2. Another address
    // alone, or no list at all, gives 0.
    const Case cases[] = {
        {kMac, 2}, {cat({other, kMac}), 2}, {cat({bcast, kMac}), 1}, {cat({kMac, bcast}), 2}, {other, 0},
        {{}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(hexOf(c.macs));
        Bytes ext = {0x00, 0x37, 0x2a, 0x00, 0x01, 0x20};
        // Subelement 0x01 with the list's byte count as its length, 6 or 12 here.
        if (!c.macs.empty()) ext = cat({ext, {0x01, static_cast<uint8_t>(c.macs.size())}, c.macs});
        WpsBuf ie = payload(cat({attr(ATTR_VERSION, {0x10}), selected, pin, attr(ATTR_VENDOR_EXT, ext)}));
        // Version2 is present in every row, so the fallback flag does not authorise the empty-list
        // row.
        EXPECT_EQ(c.expected, wps_ie_authorizes_addr(ie.get(), kMac.data(), 1));
        EXPECT_EQ(1, wps_ie_has_version2(ie.get()));
    }

    // A list is honoured even without Version2, before the version-1 fallback.
    WpsBuf listNoV2 = payload(cat({attr(ATTR_VERSION, {0x10}), selected, pbc,
                                   attr(ATTR_VENDOR_EXT, cat({{0x00, 0x37, 0x2a, 0x01, 0x06}, kMac}))}));
    EXPECT_EQ(2, wps_ie_authorizes_addr(listNoV2.get(), kMac.data(), 1));
    // Another address gets 0 even with the fallback allowed, because a list is present.
    EXPECT_EQ(0, wps_ie_authorizes_addr(listNoV2.get(), other.data(), 1));

    // Selected registrars first; an element that does not parse sorts last.
    WpsBuf plain = payload(attr(ATTR_VERSION, {0x10}));
    WpsBuf broken = payload({0x10, 0x4a, 0x00});
    // A selected registrar sorts before one that is not (-1), the reverse gives 1, and equals give
    // 0.
    EXPECT_EQ(-1, wps_ie_compare_selected_registrar(pbcIe.get(), plain.get()));
    EXPECT_EQ(1, wps_ie_compare_selected_registrar(plain.get(), pbcIe.get()));
    EXPECT_EQ(0, wps_ie_compare_selected_registrar(plain.get(), plain.get()));
    // A stream that fails to parse sorts after a selected one from either side.
    EXPECT_EQ(1, wps_ie_compare_selected_registrar(broken.get(), pbcIe.get()));
    EXPECT_EQ(-1, wps_ie_compare_selected_registrar(pbcIe.get(), broken.get()));
    EXPECT_EQ(0, wps_ie_is_pbc_active(broken.get()));
    // The readers report nothing for an unparsable stream rather than partial results.
    EXPECT_EQ(nullptr, wps_ie_get_uuid_e(broken.get()));
}

TEST(WpsElement, BssReplyText) {
    // Version produces no line of text. State 2 reads as "configured" and state 1 as
    // "unconfigured".
    const Bytes ie =
        cat({attr(ATTR_VERSION, {0x10}), attr(ATTR_WPS_STATE, {2}), attr(ATTR_AP_SETUP_LOCKED, {1}),
             attr(ATTR_SELECTED_REGISTRAR, {1}), attr(ATTR_DEV_PASSWORD_ID, {0, 4}),
             attr(ATTR_SELECTED_REGISTRAR_CONFIG_METHODS, {0x02, 0x80}),
             attr(ATTR_PRIMARY_DEV_TYPE, {0, 6, 0, 0x50, 0xf2, 4, 0, 1}),
             attr(ATTR_DEV_NAME, text("AP\n1\x01")), attr(ATTR_CONFIG_METHODS, {0x01, 0x08})});
    WpsBuf msg = payload(ie);
    char out[400];
    const std::string expected = "wps_state=configured\n"
                                 "wps_ap_setup_locked=1\n"
                                 "wps_selected_registrar=1\n"
                                 "wps_device_password_id=4\n"
                                 "wps_selected_registrar_config_methods=0x0280\n"
                                 "wps_primary_device_type=6-0050F204-1\n"
                                 "wps_device_name=AP_1_\n"
                                 "wps_config_methods=0x0108\n";
    // Returns the characters written, without the terminator.
    ASSERT_EQ(static_cast<int>(expected.size()), wps_ie_to_text(msg.get(), out, sizeof(out)));
    EXPECT_EQ(expected, std::string(out));

    // Writing stops at the first line that does not fit whole.
    ASSERT_EQ(21 + 22, wps_ie_to_text(msg.get(), out, 21 + 22 + 10));
    EXPECT_EQ("wps_state=configured\nwps_ap_setup_locked=1\n", std::string(out));

    WpsBuf unconfigured = payload(attr(ATTR_WPS_STATE, {1}));
    ASSERT_GT(wps_ie_to_text(unconfigured.get(), out, sizeof(out)), 0);
    EXPECT_EQ("wps_state=unconfigured\n", std::string(out));
    // Header 0x1044 declares five value bytes but only one follows, so the text call returns -1.
    WpsBuf broken = payload({0x10, 0x44, 0x00, 0x05, 1});
    EXPECT_EQ(-1, wps_ie_to_text(broken.get(), out, sizeof(out)));
}

TEST(WpsElement, ProbeAndAssociationRequestElements) {
    WpsBuf assoc(wps_make_assoc_request_ie(WPS_REQ_ENROLLEE));
    ASSERT_NE(nullptr, assoc);
    // Length 0x18 = 24: 4 prefix + 5 Version + 5 Request Type + 10 vendor extension holding
    // Version2.
    EXPECT_EQ("dd180050f204104a000110103a0001011049000600372a000120", hexOf(bytesOf(assoc.get())));
    WpsBuf resp(wps_make_assoc_response_ie());
    ASSERT_NE(nullptr, resp);
    // Same layout, with Response Type 103b carrying 3.
    EXPECT_EQ("dd180050f204104a000110103b0001031049000600372a000120", hexOf(bytesOf(resp.get())));

    wps_device_data dev{};
    char name[] = "qmr";
    dev.device_name = name;
    dev.config_methods = 0x2388;
    dev.rf_bands = 1;
    dev.pri_dev_type[1] = 1;
    const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t req[1][8] = {{0, 3, 0, 0x50, 0xf2, 4, 0, 5}};
    // Push-button password, with one requested device type given.
    WpsBuf probe(wps_make_probe_request_ie(DEV_PW_PUSHBUTTON, &dev, uuid, WPS_REQ_ENROLLEE, 1, req));
    ASSERT_NE(nullptr, probe);
    const Bytes ies = bytesOf(probe.get());
    // The probe comes back framed as elements, so it is joined before comparing attributes.
    WpsBuf stream(wps_ie_reassemble(ies.data(), ies.size()));
    ASSERT_NE(nullptr, stream);
    // No Serial Number goes into the probe, unlike the full device group. Empty texts still go out
    // as one space, and password ID 4 follows from the push-button choice.
    const Bytes expected = cat(
        {attr(ATTR_VERSION, {0x10}), attr(ATTR_REQUEST_TYPE, {1}), attr(ATTR_CONFIG_METHODS, {0x23, 0x88}),
         attr(ATTR_UUID_E, Bytes(uuid, uuid + 16)), attr(ATTR_PRIMARY_DEV_TYPE, {0, 1, 0, 0, 0, 0, 0, 0}),
         attr(ATTR_RF_BANDS, {1}), attr(ATTR_ASSOC_STATE, {0, 0}), attr(ATTR_CONFIG_ERROR, {0, 0}),
         attr(ATTR_DEV_PASSWORD_ID, {0, 4}), attr(ATTR_MANUFACTURER, {' '}), attr(ATTR_MODEL_NAME, {' '}),
         attr(ATTR_MODEL_NUMBER, {' '}), attr(ATTR_DEV_NAME, text("qmr")),
         attr(ATTR_VENDOR_EXT, {0x00, 0x37, 0x2a, 0x00, 0x01, 0x20, 0x03, 0x01, 0x01}),
         attr(ATTR_REQUESTED_DEV_TYPE, {0, 3, 0, 0x50, 0xf2, 4, 0, 5})});
    EXPECT_EQ(hexOf(expected), hexOf(bytesOf(stream.get())));
}

// A Credential attribute group for the credential tests.
Bytes credential(uint16_t auth, uint16_t encr, const Bytes *key, const Bytes &ssid = text("home")) {
    // Network Index, SSID, Auth Type and Encr Type are written in that order, with both types
    // split big-endian.
    Bytes b = cat({attr(ATTR_NETWORK_INDEX, {1}), attr(ATTR_SSID, ssid),
                   attr(ATTR_AUTH_TYPE, {static_cast<uint8_t>(auth >> 8), static_cast<uint8_t>(auth)}),
                   attr(ATTR_ENCR_TYPE, {static_cast<uint8_t>(encr >> 8), static_cast<uint8_t>(encr)})});
    // A null key leaves out the Network Key attribute entirely.
    if (key != nullptr) b = cat({b, attr(ATTR_NETWORK_KEY, *key)});
    // The MAC attribute always comes last.
    return cat({b, attr(ATTR_MAC_ADDR, kMac)});
}

TEST(WpsCredential, KeysAreCheckedAndCopiedIntoTheRecord) {
    struct Case {
        const char *name;
        uint16_t auth, encr;
        bool hasKey;
        Bytes key;
        int result;
        size_t keyLen;
    };
    // WPA-PSK keys need at least 8 bytes and no control characters (line feed or DEL). One
    // trailing NUL is dropped: 12 bytes give key_len 11. Sixty-four hex characters are kept. A
    // 65-byte key still parses but is not copied (key_len 0). Binary WEP bytes are copied
    // unchanged.
    const Case cases[] = {
        {"open without key", WPS_AUTH_OPEN, WPS_ENCR_NONE, false, {}, 0, 0},
        {"wpa2 without key", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, false, {}, -1, 0},
        {"wpa2 seven bytes", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, true, text("1234567"), -1, 0},
        {"wpa2 line feed", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, true, text("12345\n678"), -1, 0},
        {"wpa2 delete char", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, true,
         text("12345\x7f"
              "678"),
         -1, 0},
        {"wpa2 terminated", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, true, cat({text("passphrase1"), {0}}), 0, 11},
        {"wpa eight", WPS_AUTH_WPAPSK, WPS_ENCR_TKIP, true, text("12345678"), 0, 8},
        {"psk hex", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, true, Bytes(64, 'a'), 0, 64},
        {"key too long for the record", WPS_AUTH_OPEN, WPS_ENCR_WEP, true, Bytes(65, 'a'), 0, 0},
        {"wep key kept as is", WPS_AUTH_OPEN, WPS_ENCR_WEP, true, Bytes{1, 2, 3, 4, 5}, 0, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = credential(c.auth, c.encr, c.hasKey ? &c.key : nullptr);
        wps_attribute_table t;
        ASSERT_EQ(0, parseBytes(b, &t));
        wps_credential_record rec{};
        EXPECT_EQ(c.result, wps_parse_credential(&t, &rec));
        // A rejected credential leaves the record unchecked.
        if (c.result != 0) continue;
        EXPECT_EQ(4u, rec.ssid_len);
        EXPECT_EQ(0, memcmp(rec.ssid, "home", 4));
        EXPECT_EQ(c.auth, rec.auth_type);
        EXPECT_EQ(c.encr, rec.encr_type);
        EXPECT_EQ(c.keyLen, rec.key_len);
        if (c.keyLen > 0) {
            EXPECT_EQ(0, memcmp(rec.key, c.key.data(), c.keyLen));
        }
        EXPECT_EQ(hexOf(kMac), hexOf(rec.mac_addr, 6));
    }
}

TEST(WpsCredential, RequiredAttributesAndSsidTerminator) {
    const Bytes key = text("password");
    // The SSID "net" is followed by two NULs, five bytes in all.
    const Bytes full = credential(WPS_AUTH_WPA2PSK, WPS_ENCR_AES, &key, cat({text("net"), {0, 0}}));
    wps_attribute_table t;
    ASSERT_EQ(0, parseBytes(full, &t));
    wps_credential_record rec{};
    ASSERT_EQ(0, wps_parse_credential(&t, &rec));
    // Both trailing NULs are trimmed, leaving 3.
    EXPECT_EQ(3u, rec.ssid_len);
    for (const uint8_t *wps_attribute_table::*slot :
         {&wps_attribute_table::network_idx, &wps_attribute_table::ssid, &wps_attribute_table::auth_type,
          &wps_attribute_table::encr_type, &wps_attribute_table::mac_addr}) {
        // The copy still points into `full`. Each pass clears exactly one of the five required
        // fields and expects failure.
        wps_attribute_table missing = t;
        missing.*slot = nullptr;
        wps_credential_record r{};
        EXPECT_EQ(-1, wps_parse_credential(&missing, &r));
    }
    // AP settings need no Network Index and start from a cleared record.
    wps_attribute_table noIndex = t;
    noIndex.network_idx = nullptr;
    wps_credential_record ap;
    // Fills the record with 0x5a so the test can tell which bytes were cleared.
    memset(&ap, 0x5a, sizeof(ap));
    ASSERT_EQ(0, wps_parse_ap_settings(&noIndex, &ap));
    EXPECT_EQ(0, ap.key_idx);
    // The key "password" fills bytes 0 to 7. Byte 8 reads 0 rather than 0x5a, showing the record
    // was cleared first.
    EXPECT_EQ(0, ap.key[8]);
}

} // namespace
