// Service discovery in the P2P module: the queue of queries (for one peer or for every
// peer), the GAS initial request that carries a query to a peer during find, and the
// answers in both directions: a GAS initial response, or fragments fetched with GAS
// comeback requests when the answer is too long for one frame.
#pragma once

#include "wireless/p2p/p2p_i.h"

struct p2p_peer;

// The ANQP vendor element that carries the TLVs: its info id and the OUI type after the
// element's length (the update indicator follows).
constexpr uint16_t P2P_SD_ANQP_INFO_ID = 0xdddd;
constexpr uint32_t P2P_SD_OUI_TYPE = 0x506f9a09;

// Service protocol types and response status codes of the TLVs.
enum : uint8_t {
    P2P_SERV_ALL_SERVICES = 0,
    P2P_SERV_BONJOUR = 1,
    P2P_SERV_UPNP = 2,
    P2P_SERV_P2PS = 11,
};
enum : uint8_t {
    P2P_SD_SUCCESS = 0,
    P2P_SD_PROTO_NOT_AVAILABLE = 1,
    P2P_SD_REQUESTED_INFO_NOT_AVAILABLE = 2,
    P2P_SD_BAD_REQUEST = 3,
};

// A queued query: for one peer, or for every peer (address all zero).
struct p2p_sd_query {
    p2p_sd_query *next;
    uint64_t handle;
    uint8_t peer[6];
    int for_all_peers;
    wpa_buf *tlvs;
};

// ---- for the supplicant ----

// Queues a copy of the query TLVs for dst (none: every peer); its handle (never 0), or 0
// when out of memory.
uint64_t p2p_sd_add_query(p2p_module *p2p, const uint8_t *dst, const wpa_buf *tlvs);
// 0, or -1 when no queued query has that handle.
int p2p_sd_cancel_query(p2p_module *p2p, uint64_t handle);
void p2p_sd_flush_queries(p2p_module *p2p);
// Answers a request: in one GAS initial response, or kept for comeback requests when it
// is longer than one fragment.
void p2p_sd_send_response(p2p_module *p2p, int freq, const uint8_t *dst, uint8_t dialog_token,
                          const wpa_buf *resp_tlvs);
// A local service changed: the update indicator of every frame after this one moves on.
void p2p_sd_service_update(p2p_module *p2p);
uint16_t p2p_sd_update_indic(const p2p_module *p2p);

// ---- inside the module ----

// Sends the next pending query to a peer met by the find: 0 when a query went out, -1 when
// none did, -2 when the find must stop serving peers in this iteration (the peer is the
// first one that did not acknowledge a query).
int p2p_sd_start(p2p_module *p2p, p2p_peer *peer);
// A received GAS frame: data from the action code on.
void p2p_sd_rx_gas(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len, int freq);
// The TX status of a query (pending action 5).
void p2p_sd_query_tx_status(p2p_module *p2p, int success);
// Drops the queries, the answer being served and the one being gathered.
void p2p_sd_flush(p2p_module *p2p);
