// The find cycle: find start and stop, the scan phase (p2p_search) and its bookkeeping,
// the listen phases of find, connect and invite, listen-only and extended listen, the
// state timeout, and action frames deferred while a p2p_scan runs.
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_sd.h"

#include <cstdlib>
#include <cstring>

namespace {

// Seconds that p2p_scan_requested gives a running p2p_scan. If no p2p_scan_done arrives by then,
// p2p_scan_timeout clears p2p_scan_running and runs the deferred work itself.
constexpr unsigned int P2P_SCAN_TIMEOUT = 35;

const p2p_hooks &hooks(const p2p_module *p2p) {
    return p2p->cfg->hooks;
}

void *ctx(const p2p_module *p2p) {
    return p2p->cfg->cb_ctx;
}

// If the OS random source fails, this returns 0. cycle_listen then takes r % span as 0, so the
// listen lasts min_disc_int intervals.
uint32_t random_u32() {
    uint32_t r = 0;
    if (os_get_random(reinterpret_cast<unsigned char *>(&r), sizeof(r)) != 0) return 0;
    return r;
}

void call_stop_listen(p2p_module *p2p) {
    if (hooks(p2p).stop_listen != nullptr) hooks(p2p).stop_listen(ctx(p2p));
}

void call_action_tx_done(p2p_module *p2p) {
    if (hooks(p2p).action_tx_done != nullptr) hooks(p2p).action_tx_done(ctx(p2p));
}

// Returns -1 when no scan hook is set. The requested device types and the device ID filter come
// from the module, where p2p_start_find stored them.
int call_start_scan(p2p_module *p2p, int type, int freq) {
    if (hooks(p2p).start_scan == nullptr) return -1;
    return hooks(p2p).start_scan(ctx(p2p), type, freq, p2p->num_req_dev_types, p2p->req_dev_types,
                                 p2p->find_dev_id, 0);
}

// The listen phase between scans, negotiation requests or invitations.
void cycle_listen(p2p_module *p2p, int in_find) {
    p2p_dbg(p2p, "Starting short listen state (state=%s)", p2p_state_name(p2p->state));
    // A listen already asked of the driver, and not yet confirmed by p2p_listen_started, is still
    // outstanding. No second request is made on top of it.
    if (p2p->pending_listen_freq != 0) {
        p2p_dbg(p2p, "p2p_listen command pending already");
        return;
    }
    const int freq = p2p_channel_to_freq(p2p->cfg->reg_class, p2p->cfg->channel);
    if (freq < 0) {
        p2p_dbg(p2p, "Unknown regulatory class/channel");
        return;
    }
    // The listen length is picked at random, in 100 TU steps, between min_disc_int and
    // max_disc_int. For example, with min 1 and max 3, span is 3, so r % 3 is 0..2 and tu is 100,
    // 200 or 300.
    const uint32_t r = random_u32();
    const unsigned int span = static_cast<unsigned int>(p2p->max_disc_int - p2p->min_disc_int) + 1;
    unsigned int tu = (static_cast<unsigned int>(p2p->min_disc_int) + r % span) * 100;
    // A negative max_disc_tu means no cap.
    if (p2p->max_disc_tu >= 0 && tu > static_cast<unsigned int>(p2p->max_disc_tu))
        tu = static_cast<unsigned int>(p2p->max_disc_tu);
    // Outside a find (negotiation or invitation listen), at least 100 TU are kept. Inside a find,
    // a smaller cap, or a cap of 0, is honoured.
    if (!in_find && tu < 100) tu = 100;
    // max_listen is in ms, and tu * 1024 / 1000 converts TU to ms. For example, 300 TU is 307 ms;
    // with max_listen 200, tu becomes 200 * 1000 / 1024 = 195.
    if (p2p->cfg->max_listen != 0 && p2p->cfg->max_listen < tu * 1024 / 1000)
        tu = p2p->cfg->max_listen * 1000 / 1024;
    // A zero length arms the state timeout with no delay. The next phase then runs from
    // p2p_state_timeout without any listen.
    if (tu == 0) {
        p2p_dbg(p2p, "Skip listen state since duration was 0 TU");
        p2p_set_timeout(p2p, 0, 0);
        return;
    }
    wpa_buf *ies = p2p_build_probe_resp_ies(p2p);
    if (ies == nullptr) return;
    // These values are kept for p2p_listen_started, which arms the state timeout once the driver
    // confirms. pending_listen_usec is 1024 µs per TU: 300 TU gives 307200 µs, and 1000 TU gives
    // 1024000 µs, which exceeds one second.
    p2p->pending_listen_freq = static_cast<unsigned int>(freq);
    p2p->pending_listen_sec = 0;
    p2p->pending_listen_usec = 1024 * tu;
    // The driver is given the length in ms, rounded down: 300 TU gives 307.
    if (hooks(p2p).start_listen == nullptr ||
        hooks(p2p).start_listen(ctx(p2p), static_cast<unsigned int>(freq), 1024 * tu / 1000, ies) < 0) {
        p2p_dbg(p2p, "Failed to start listen mode");
        // Clearing the pending frequency lets a later listen be requested. Otherwise the check at
        // the top of this function would refuse every later listen.
        p2p->pending_listen_freq = 0;
    }
    wpa_buf_free(ies);
}

// What the find does for a peer it passes: a pending service-discovery query. 1 when a
// frame went out, 0 when none did, -1 when no further peer is served in this iteration.
int serve_peer(p2p_module *p2p, p2p_peer *peer) {
    const int res = p2p_sd_start(p2p, peer);
    if (res == 0) return 1;
    if (res == -2) return -1;
    // No query for it: a provision discovery request that waits for it goes now.
    return p2p_pd_find_operation(p2p, peer) > 0 ? 1 : 0;
}

// in_search_delay marks the next state timeout as the end of the delay. p2p_state_timeout then
// runs the search instead of delaying again. search_delay is in ms: 1500 becomes 1 s and 500000
// µs.
void start_search_delay(p2p_module *p2p) {
    p2p_dbg(p2p, "Delay search operation by %u ms", p2p->search_delay);
    p2p->in_search_delay = 1;
    p2p_set_timeout(p2p, p2p->search_delay / 1000, (p2p->search_delay % 1000) * 1000);
}

} // namespace

// The IEs of probe responses sent while listening: the WPS element (with the password ID
// of the method chosen for a negotiation peer, so that the peer sees it is expected), the
// operator's vendor elements for them, and a P2P element with the device capability,
// extended listen timing when set, and the Device Info; a P2PS probe request's service
// hashes add the advertisements they name.
wpa_buf *p2p_probe_response_ies(p2p_module *p2p, const uint8_t *hashes, size_t count) {
    // The buffer gets more room when service hashes are given, plus the exact length of the
    // operator's vendor elements.
    wpa_buf *buf = wpa_buf_alloc((hashes != nullptr && count > 0 ? 1619 : 1000) +
                                 p2p_vendor_elems_len(p2p, VENDOR_ELEM_PROBE_RESP_P2P));
    if (buf == nullptr) return nullptr;
    // -1 is passed when no negotiation peer is set.
    const int pw_id = p2p->go_neg_peer != nullptr ? p2p_method_pw_id(p2p->go_neg_peer) : -1;
    if (p2p_build_wps_ie(p2p, buf, pw_id, true) < 0) {
        p2p_dbg(p2p, "Failed to build WPS IE for Probe Response");
        wpa_buf_free(buf);
        return nullptr;
    }
    p2p_buf_add_vendor_elems(p2p, buf, VENDOR_ELEM_PROBE_RESP_P2P);
    // The returned pointer is the element's length field. p2p_buf_update_ie_hdr fills it in below,
    // after the attributes, so every attribute of the P2P element must be added between these two
    // calls.
    uint8_t *len = p2p_buf_add_ie_hdr(buf);
    p2p_buf_add_capability(buf, p2p->dev_capab, 0);
    if (p2p->ext_listen_interval != 0)
        p2p_buf_add_ext_listen_timing(buf, static_cast<uint16_t>(p2p->ext_listen_period),
                                      static_cast<uint16_t>(p2p->ext_listen_interval));
    p2p_buf_add_device_info(buf, p2p, -1);
    p2p_buf_update_ie_hdr(buf, len);
    // The advertisements go after the P2P element is closed, so they are not counted in its
    // length. With no hashes, as from p2p_build_probe_resp_ies, the call gets a null list and a
    // count of 0.
    p2p_buf_add_service_instance(p2p, buf, hashes, count);
    return buf;
}

wpa_buf *p2p_build_probe_resp_ies(p2p_module *p2p) {
    return p2p_probe_response_ies(p2p, nullptr, 0);
}

// dev_disc becomes the in_find flag of cycle_listen. When it is nonzero, the 100 TU minimum is not
// applied.
void p2p_listen_in_find(p2p_module *p2p, int dev_disc) {
    cycle_listen(p2p, dev_disc);
}

void p2p_clear_after_scan_tx(p2p_module *p2p) {
    free(p2p->after_scan_tx);
    p2p->after_scan_tx = nullptr;
}

// Armed by p2p_start_find when its timeout is nonzero. Stopping here also clears any listen still
// pending with the driver.
void p2p_find_timeout(void *eloop_ctx, void *) {
    p2p_module *p2p = static_cast<p2p_module *>(eloop_ctx);
    p2p_dbg(p2p, "Find timeout -> stop");
    p2p_return_to_idle(p2p);
}

// Deferred work runs only if the scan was still marked running. When p2p_scan_done already handled
// it, the flag is 0 and nothing is sent or started twice.
void p2p_scan_timeout(void *eloop_ctx, void *) {
    p2p_module *p2p = static_cast<p2p_module *>(eloop_ctx);
    const int running = p2p->p2p_scan_running;
    p2p_dbg(p2p, "p2p_scan timeout (running=%d)", running);
    p2p->p2p_scan_running = 0;
    if (running) p2p_run_after_scan(p2p);
}

// The single timer armed by p2p_set_timeout lands here, and the current state decides the next
// phase. in_listen is cleared first so that the driver's later listen-end event is handled by
// p2p_listen_ended instead of being ignored.
void p2p_state_timeout(void *eloop_ctx, void *) {
    p2p_module *p2p = static_cast<p2p_module *>(eloop_ctx);
    p2p_dbg(p2p, "Timeout (state=%s)", p2p_state_name(p2p->state));
    p2p->in_listen = 0;
    // drv_in_listen is not cleared here. In SEARCH, p2p_search therefore returns early, and the
    // search starts from p2p_listen_ended once the driver reports the end of the listen.
    if (p2p->drv_in_listen) {
        p2p_dbg(p2p, "Driver is still in listen state - stop it");
        call_stop_listen(p2p);
    }
    switch (p2p->state) {
    case P2P_IDLE:
        if (p2p->pending_action_state == P2P_PENDING_PD) p2p_pd_retry_step(p2p);
        break;
    case P2P_SEARCH:
        if (p2p->pending_action_state == P2P_PENDING_PD) p2p_pd_retry_step(p2p);
        // After a listen, the first timeout starts the delay. The second one, with in_search_delay
        // set, runs the search.
        if (p2p->search_delay && !p2p->in_search_delay) {
            start_search_delay(p2p);
        } else {
            p2p->in_search_delay = 0;
            p2p_search(p2p);
        }
        break;
    case P2P_CONNECT:
        p2p_timeout_connect(p2p);
        break;
    case P2P_CONNECT_LISTEN:
        p2p_timeout_connect_listen(p2p);
        break;
    case P2P_LISTEN_ONLY:
        if (p2p->pending_action_state == P2P_PENDING_PD) p2p_pd_retry_step(p2p);
        if (p2p->ext_listen_only) {
            p2p_dbg(p2p, "Extended Listen Timing - Listen State completed");
            p2p->ext_listen_only = 0;
            p2p_set_state(p2p, P2P_IDLE);
        }
        break;
    case P2P_WAIT_PEER_CONNECT:
        // WAIT_PEER_CONNECT and WAIT_PEER_IDLE alternate. This one waits 500 ms when another
        // interface is active and 200 ms otherwise. The idle case then listens again and switches
        // back.
        p2p_set_state(p2p, P2P_WAIT_PEER_IDLE);
        if (hooks(p2p).other_iface_active != nullptr && hooks(p2p).other_iface_active(ctx(p2p)))
            p2p_set_timeout(p2p, 0, 500000);
        else
            p2p_set_timeout(p2p, 0, 200000);
        break;
    case P2P_WAIT_PEER_IDLE:
        // With no negotiation peer, the state stays WAIT_PEER_IDLE and no timer is armed.
        if (p2p->go_neg_peer == nullptr) {
            p2p_dbg(p2p, "Unknown GO Neg peer - stop GO Neg wait");
            break;
        }
        p2p_dbg(p2p, "Go to Listen state while waiting for the peer to become ready for GO Negotiation");
        p2p_set_state(p2p, P2P_WAIT_PEER_CONNECT);
        cycle_listen(p2p, 0);
        break;
    case P2P_SD_DURING_FIND:
        p2p_dbg(p2p, "Service Discovery Query timeout");
        // The driver is told the frame wait is over only when a query was actually out to a peer.
        if (p2p->sd_peer != nullptr) call_action_tx_done(p2p);
        p2p->sd_peer = nullptr;
        p2p_continue_find(p2p);
        break;
    case P2P_PD_DURING_FIND:
        p2p_dbg(p2p, "Provision Discovery Request timeout");
        call_action_tx_done(p2p);
        p2p_continue_find(p2p);
        break;
    case P2P_INVITE:
        call_action_tx_done(p2p);
        p2p_set_state(p2p, P2P_INVITE_LISTEN);
        if (p2p->inv_role == P2P_INVITE_ROLE_ACTIVE_GO) {
            // A running group owner stays on its operating channel between requests.
            p2p_dbg(p2p, "Inviting in active GO role - wait on operating channel");
            // Retried after 100 ms, and then handled by the INVITE_LISTEN case through
            // p2p_timeout_invite_listen.
            p2p_set_timeout(p2p, 0, 100000);
            break;
        }
        cycle_listen(p2p, 0);
        break;
    case P2P_INVITE_LISTEN:
        p2p_timeout_invite_listen(p2p);
        break;
    default:
        break;
    }
}

int p2p_start_find(p2p_module *p2p, unsigned int timeout, int type, unsigned int num_req_dev_types,
                   const uint8_t *req_dev_types, const uint8_t *dev_id, unsigned int search_delay,
                   uint8_t seek_count, const char **seek_string, int freq) {
    // An unknown find type is refused before anything changes: refused later, when the
    // state is already SEARCH, the module would stay in a find that runs no scan.
    if (type != P2P_FIND_START_WITH_FULL && type != P2P_FIND_ONLY_SOCIAL && type != P2P_FIND_PROGRESSIVE)
        return -1;
    p2p_dbg(p2p, "Starting find (type=%d)", type);
    // The start time of this find is recorded.
    os_get_reltime(&p2p->find_start);
    if (p2p->p2p_scan_running) p2p_dbg(p2p, "p2p_scan is already running");

    uint8_t *types = nullptr;
    if (num_req_dev_types > 0 && req_dev_types != nullptr) {
        // Each requested device type takes 8 bytes: 2 types are copied into 16 bytes.
        types = static_cast<uint8_t *>(malloc(static_cast<size_t>(num_req_dev_types) * 8));
        if (types == nullptr) return -1;
        memcpy(types, req_dev_types, static_cast<size_t>(num_req_dev_types) * 8);
    }
    // The previous list is freed and replaced. A null list, or a count of 0, leaves the find with
    // no type filter.
    free(p2p->req_dev_types);
    p2p->req_dev_types = types;
    p2p->num_req_dev_types = types != nullptr ? num_req_dev_types : 0;
    if (dev_id != nullptr) {
        // The 6-byte address is copied into the module's own buffer, so the caller's storage need
        // not outlive this call.
        memcpy(p2p->find_dev_id_buf, dev_id, 6);
        p2p->find_dev_id = p2p->find_dev_id_buf;
    } else {
        p2p->find_dev_id = nullptr;
    }

    // Service seek: the wildcard hash for "any", or the hash of each named service.
    if (seek_count == 0 || seek_string == nullptr) {
        // No seek names: the find seeks no service.
        p2p->p2ps_seek = 0;
        p2p->p2ps_seek_count = 0;
    } else if ((seek_count == 1 && seek_string[0] != nullptr && seek_string[0][0] == '\0') ||
               seek_count > 6) {
        // One empty name, or more than six names, seeks with the wildcard hash alone.
        memcpy(p2p->p2ps_seek_hash, p2p->wild_card_hash, 6);
        p2p->p2ps_seek_count = 1;
        p2p->p2ps_seek = 1;
    } else {
        // Here seek_count is at most 6, so at most six hashes are written, packed 6 bytes apart.
        uint8_t count = 0;
        for (uint8_t i = 0; i < seek_count; i++) {
            uint8_t hash[6];
            // A null name, or one that p2p_service_hash rejects, is skipped without taking a slot.
            if (seek_string[i] == nullptr || !p2p_service_hash(seek_string[i], hash)) continue;
            memcpy(&p2p->p2ps_seek_hash[count * 6], hash, 6);
            p2p_dbg(p2p, "Seek service %s hash %02x:%02x:%02x:%02x:%02x:%02x", seek_string[i], hash[0],
                    hash[1], hash[2], hash[3], hash[4], hash[5]);
            count++;
        }
        // If every name was skipped, the find falls back to the wildcard hash.
        if (count == 0) {
            memcpy(p2p->p2ps_seek_hash, p2p->wild_card_hash, 6);
            count = 1;
        }
        p2p->p2ps_seek_count = count;
        p2p->p2ps_seek = 1;
    }

    // Work deferred to the end of an earlier scan is dropped, and so is the state timeout of an
    // earlier phase. A pending listen is forgotten so that the first listen of this find can be
    // requested.
    p2p->start_after_scan = P2P_AFTER_SCAN_NOTHING;
    eloop_cancel_timeout(p2p_state_timeout, p2p, nullptr);
    if (p2p->pending_listen_freq) {
        p2p_dbg(p2p, "Clear pending_listen_freq for p2p_find");
        p2p->pending_listen_freq = 0;
    }
    call_stop_listen(p2p);
    p2p->find_type = type;
    p2p_peers_clear_reported(p2p);
    // The 6-byte sd_query_no_ack address is zeroed at the start of each find.
    memset(p2p->sd_query_no_ack, 0, 6);

    p2p_set_state(p2p, P2P_SEARCH);
    p2p->search_delay = search_delay;
    p2p->in_search_delay = 0;
    eloop_cancel_timeout(p2p_find_timeout, p2p, nullptr);
    p2p->find_timeout = timeout;
    // The find timeout is in seconds; 0 means the find runs until it is stopped.
    if (timeout) eloop_register_timeout(timeout, 0, p2p_find_timeout, p2p, nullptr);

    int res;
    // Progressive finds also begin with a full scan; later rounds step through channels in
    // p2p_search. A full-start find given, say, freq 2437 scans only that frequency first.
    switch (type) {
    case P2P_FIND_ONLY_SOCIAL:
        res = call_start_scan(p2p, P2P_SCAN_SOCIAL, 0);
        break;
    case P2P_FIND_PROGRESSIVE:
        res = call_start_scan(p2p, P2P_SCAN_FULL, 0);
        break;
    // Any other type reaching here is P2P_FIND_START_WITH_FULL, since the check at the top refuses
    // the rest.
    default:
        res =
            freq > 0 ? call_start_scan(p2p, P2P_SCAN_SPECIFIC, freq) : call_start_scan(p2p, P2P_SCAN_FULL, 0);
        break;
    }
    if (res != 0 && p2p->p2p_scan_running) {
        p2p_dbg(p2p, "Failed to start p2p_scan - another p2p_scan was already running");
        res = 0; // the find goes on with the running scan's results
    } else if (res != 0) {
        p2p_dbg(p2p, "Failed to start p2p_scan");
        // The state falls back to idle and the find timeout is cancelled. The nonzero result goes
        // back to the caller.
        p2p_set_state(p2p, P2P_IDLE);
        eloop_cancel_timeout(p2p_find_timeout, p2p, nullptr);
    }
    return res;
}

void p2p_search(p2p_module *p2p) {
    // Once the driver's listen ends, p2p_listen_ended calls p2p_search again while the state is
    // still SEARCH.
    if (p2p->drv_in_listen) {
        p2p_dbg(p2p, "Driver is still in Listen state - wait for it to end before continuing");
        return;
    }
    call_stop_listen(p2p);
    int type = P2P_SCAN_SOCIAL;
    int freq = 0;
    // Each progressive round adds the channel after the last one scanned. For example, with class
    // 81 {1,6,11} and class 115 {36}, after (81,11) comes (115,36), which gives 5180 MHz. After
    // (115,36) the modulo wraps to (81,1).
    if (p2p->find_type == P2P_FIND_PROGRESSIVE) {
        const p2p_channels *c = &p2p->cfg->channels;
        uint8_t reg_class = 0, channel = 0;
        bool found = false;
        for (size_t i = 0; i < c->reg_classes && !found; i++) {
            const p2p_reg_class *rc = &c->reg_class[i];
            if (rc->reg_class != p2p->last_prog_scan_class) continue;
            for (size_t j = 0; j < rc->channels; j++) {
                if (rc->channel[j] != p2p->last_prog_scan_chan) continue;
                found = true;
                if (j + 1 < rc->channels) {
                    reg_class = rc->reg_class;
                    channel = rc->channel[j + 1];
                } else {
                    const p2p_reg_class *next = &c->reg_class[(i + 1) % c->reg_classes];
                    reg_class = next->reg_class;
                    channel = next->channel[0];
                }
                break;
            }
        }
        // If the last channel is no longer in the list, or nothing was scanned yet, the first
        // channel of the first class is used.
        if (!found && c->reg_classes > 0) {
            reg_class = c->reg_class[0].reg_class;
            channel = c->reg_class[0].channel[0];
        }
        freq = p2p_channel_to_freq(reg_class, channel);
        p2p_dbg(p2p, "Next progressive search channel: reg_class %u channel %u -> %d MHz", reg_class, channel,
                freq);
        p2p->last_prog_scan_class = reg_class;
        p2p->last_prog_scan_chan = channel;
        // The three social channels are part of every social scan. Adding one of them, or an
        // unknown channel, is skipped and a plain social scan runs.
        if (freq == 2412 || freq == 2437 || freq == 2462 || freq <= 0) freq = 0;
    }
    if (freq > 0) {
        type = P2P_SCAN_SOCIAL_PLUS_ONE;
        p2p_dbg(p2p, "Starting search (+ freq %u)", static_cast<unsigned int>(freq));
    } else {
        p2p_dbg(p2p, "Starting search");
    }
    // If the scan cannot be scheduled, p2p_continue_find serves peers or listens, so the find
    // cycle keeps going.
    if (call_start_scan(p2p, type, freq) < 0) {
        p2p_dbg(p2p, "Scan request schedule failed");
        p2p_continue_find(p2p);
    }
}

// res is the driver's answer to the scan request. On success, the scan is marked running and the
// guard timer is re-armed, so only the latest scan's timer is pending.
void p2p_scan_requested(p2p_module *p2p, int res) {
    if (res != 0) {
        p2p_dbg(p2p, "Scan request failed");
        p2p_continue_find(p2p);
        return;
    }
    p2p_dbg(p2p, "Running p2p_scan");
    p2p->p2p_scan_running = 1;
    eloop_cancel_timeout(p2p_scan_timeout, p2p, nullptr);
    eloop_register_timeout(P2P_SCAN_TIMEOUT, 0, p2p_scan_timeout, p2p, nullptr);
}

int p2p_run_after_scan(p2p_module *p2p) {
    // A deferred Action frame goes first. start_after_scan is left untouched, and
    // p2p_after_scan_tx_done runs it once the frame completes.
    if (p2p->after_scan_tx != nullptr) {
        p2p_pending_action_tx *tx = p2p->after_scan_tx;
        p2p->after_scan_tx = nullptr;
        p2p->after_scan_tx_in_progress = 1;
        p2p_dbg(p2p, "Send pending Action frame at p2p_scan completion");
        if (hooks(p2p).tx_action != nullptr)
            hooks(p2p).tx_action(ctx(p2p), tx->freq, tx->dst, tx->src, tx->bssid,
                                 reinterpret_cast<uint8_t *>(tx + 1), tx->len, tx->wait_time);
        free(tx);
        return 1;
    }
    const int op = p2p->start_after_scan;
    // The deferred operation is cleared before it runs, so a call made from inside it finds
    // nothing to repeat.
    p2p->start_after_scan = P2P_AFTER_SCAN_NOTHING;
    switch (op) {
    case P2P_AFTER_SCAN_LISTEN:
        p2p_dbg(p2p, "Start previously requested Listen state");
        // The saved split time is turned back into ms: 5 s and 250000 µs give 5250. The scan is no
        // longer marked running here, so p2p_listen starts at once instead of deferring again.
        p2p_listen(p2p, p2p->pending_listen_sec * 1000 + p2p->pending_listen_usec / 1000);
        return 1;
    case P2P_AFTER_SCAN_CONNECT: {
        const uint8_t *a = p2p->after_scan_peer;
        p2p_dbg(p2p, "Start previously requested connect with %02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1],
                a[2], a[3], a[4], a[5]);
        // The peer is looked up again by address; it may have been removed while the scan ran.
        p2p_peer *peer = p2p_peer_get(p2p, a);
        if (peer == nullptr) {
            p2p_dbg(p2p, "Peer not known anymore");
            return 0;
        }
        p2p_send_go_neg_request(p2p, peer);
        return 1;
    }
    default:
        return 0;
    }
}

void p2p_scan_done(p2p_module *p2p) {
    if (!p2p->p2p_scan_running) p2p_dbg(p2p, "p2p_scan was not running, but scan results received");
    // The guard timer is cancelled, and the flag is cleared, so a late p2p_scan_timeout does
    // nothing.
    p2p->p2p_scan_running = 0;
    eloop_cancel_timeout(p2p_scan_timeout, p2p, nullptr);
    // If deferred work started, the find does not continue here.
    if (p2p_run_after_scan(p2p)) return;
    if (p2p->state == P2P_SEARCH) p2p_continue_find(p2p);
}

void p2p_continue_find(p2p_module *p2p) {
    p2p_set_state(p2p, P2P_SEARCH);
    // The peers in turn, starting after the one served last and wrapping once: the first
    // one a frame went out to is served now, the others on later rounds. With none, or
    // when service discovery says stop, the cycle listens.
    p2p_peer *last = p2p->last_p2p_find_oper;
    // A null last, or a last peer at the end of the list, starts from the head of the list.
    p2p_peer *first = last != nullptr && last->next != nullptr ? last->next : p2p->peers;
    for (p2p_peer *peer = first; peer != nullptr;) {
        const int res = serve_peer(p2p, peer);
        if (res > 0) {
            p2p->last_p2p_find_oper = peer;
            return;
        }
        if (res < 0) break;
        // The list is walked as a ring, wrapping from the tail to the head.
        peer = peer->next != nullptr ? peer->next : p2p->peers;
        // A full circle back to the first peer ends the walk, so each peer is tried at most once
        // per call.
        if (peer == first) break;
    }
    // The sd_query_no_ack address is zeroed before each listen phase.
    memset(p2p->sd_query_no_ack, 0, 6);
    cycle_listen(p2p, 1);
}

void p2p_after_scan_tx_done(p2p_module *p2p) {
    p2p->after_scan_tx_in_progress = 0;
    // A deferred listen or connect waits until the deferred frame is done.
    if (p2p->start_after_scan != P2P_AFTER_SCAN_NOTHING && p2p_run_after_scan(p2p)) return;
    if (p2p->state == P2P_SEARCH) {
        p2p_dbg(p2p, "Continue find after after_scan_tx completion");
        p2p_continue_find(p2p);
    }
}

int p2p_listen(p2p_module *p2p, unsigned int timeout_ms) {
    p2p_dbg(p2p, "Going to listen(only) state");
    if (p2p->pending_listen_freq) {
        p2p_dbg(p2p, "p2p_listen command pending already");
        return -1;
    }
    const int freq = p2p_channel_to_freq(p2p->cfg->reg_class, p2p->cfg->channel);
    if (freq < 0) {
        p2p_dbg(p2p, "Unknown regulatory class/channel");
        return -1;
    }
    // The time is kept split for p2p_listen_started: 2500 ms is stored as 2 s and 500000 µs. It is
    // also kept when the listen is deferred, so p2p_run_after_scan can restore it.
    p2p->pending_listen_sec = timeout_ms / 1000;
    p2p->pending_listen_usec = (timeout_ms % 1000) * 1000;
    if (p2p->p2p_scan_running) {
        // A connect deferred to the scan's end wins. The listen is dropped, and 0 is still
        // returned.
        if (p2p->start_after_scan == P2P_AFTER_SCAN_CONNECT) {
            p2p_dbg(p2p, "p2p_scan running - connect is already pending - skip listen");
            return 0;
        }
        p2p_dbg(p2p, "p2p_scan running - delay start of listen state");
        p2p->start_after_scan = P2P_AFTER_SCAN_LISTEN;
        return 0;
    }
    wpa_buf *ies = p2p_build_probe_resp_ies(p2p);
    if (ies == nullptr) return -1;
    p2p->pending_listen_freq = static_cast<unsigned int>(freq);
    const int res = hooks(p2p).start_listen != nullptr
                        ? hooks(p2p).start_listen(ctx(p2p), static_cast<unsigned int>(freq), timeout_ms, ies)
                        : -1;
    wpa_buf_free(ies);
    if (res < 0) {
        p2p_dbg(p2p, "Failed to start listen mode");
        p2p->pending_listen_freq = 0;
        return -1;
    }
    // LISTEN_ONLY is set only after the driver accepts. The state timer is armed later, by
    // p2p_listen_started.
    p2p_set_state(p2p, P2P_LISTEN_ONLY);
    return 0;
}

void p2p_listen_started(p2p_module *p2p, unsigned int freq, unsigned int duration) {
    // A confirmation on the client discoverability frequency is consumed here and starts no listen
    // timer.
    if (freq == p2p->pending_client_disc_freq && freq != 0) {
        p2p_dbg(p2p, "Client discoverability remain-awake completed");
        p2p->pending_client_disc_freq = 0;
        return;
    }
    // A confirmation that matches no pending listen (one cleared by a stop, for instance) is
    // ignored.
    if (freq != p2p->pending_listen_freq) {
        p2p_dbg(p2p, "Unexpected listen callback for freq=%u duration=%u (pending_listen_freq=%u)", freq,
                duration, p2p->pending_listen_freq);
        return;
    }
    p2p_dbg(p2p, "Starting Listen timeout(%u,%u) on freq=%u based on callback", p2p->pending_listen_sec,
            p2p->pending_listen_usec, p2p->pending_listen_freq);
    p2p->in_listen = 1;
    // drv_in_listen holds the driver's listen frequency, not just a flag. p2p_stop_listen_for_freq
    // compares it against a frequency.
    p2p->drv_in_listen = freq;
    // A zero length arms no timer; the listen then ends only by the driver's event or a stop.
    if (p2p->pending_listen_sec || p2p->pending_listen_usec) {
        // Wait 20 ms beyond the driver's listen so that its end event comes first.
        const unsigned int usec = p2p->pending_listen_usec + 20000;
        p2p_set_timeout(p2p, p2p->pending_listen_sec + usec / 1000000, usec % 1000000);
    }
    p2p->pending_listen_freq = 0;
}

// Returns 1 when the end led to a next step or a deliberate wait in SEARCH. Returns 0 when the
// module had nothing to do.
int p2p_listen_ended(p2p_module *p2p, unsigned int freq) {
    p2p_dbg(p2p, "Driver ended Listen state (freq=%u)", freq);
    p2p->drv_in_listen = 0;
    if (p2p->in_listen) return 0; // the module's own listen timer still runs
    if (p2p->state == P2P_CONNECT_LISTEN && p2p->go_neg_peer != nullptr) return p2p_go_neg_listen_ended(p2p);
    if (p2p->state == P2P_SEARCH) {
        if (p2p->p2p_scan_running) {
            p2p_dbg(p2p, "p2p_scan already in progress - do not try to start a new one");
            return 1;
        }
        // pending_listen_freq set here means a new listen was requested but never confirmed. A 100
        // ms state timeout paces the next attempt instead of scanning at once.
        if (p2p->pending_listen_freq) {
            p2p_dbg(p2p, "Listen operation did not seem to start - delay search phase to avoid busy loop");
            p2p_set_timeout(p2p, 0, 100000);
            return 1;
        }
        if (p2p->search_delay) {
            start_search_delay(p2p);
            return 1;
        }
        p2p_search(p2p);
        return 1;
    }
    return 0;
}

// The find timeout and the state timeout are both cancelled, so no phase of this find runs
// afterwards.
void p2p_stop_find_for_freq(p2p_module *p2p, int freq) {
    p2p_dbg(p2p, "Stopping find");
    eloop_cancel_timeout(p2p_find_timeout, p2p, nullptr);
    p2p_clear_timeout(p2p);
    // The stop is reported only when a find was in its scan or service-discovery phase.
    if ((p2p->state == P2P_SEARCH || p2p->state == P2P_SD_DURING_FIND) && hooks(p2p).find_stopped != nullptr)
        hooks(p2p).find_stopped(ctx(p2p));
    p2p->p2ps_seek_count = 0;
    p2p_set_state(p2p, P2P_IDLE);
    free(p2p->req_dev_types);
    p2p->req_dev_types = nullptr;
    p2p->num_req_dev_types = 0;
    p2p->start_after_scan = P2P_AFTER_SCAN_NOTHING;
    if (p2p->go_neg_peer != nullptr) p2p->go_neg_peer->flags &= ~P2P_DEV_PEER_WAITING_RESPONSE;
    p2p->go_neg_peer = nullptr;
    p2p->sd_peer = nullptr;
    p2p->invite_peer = nullptr;
    // A listen asked of the driver and not started yet is cancelled with the others: were
    // it still counted as pending, the next listen phase (between negotiation requests,
    // say) would wait for a start that never comes, with no timer to end the wait.
    if (!p2p_stop_listen_for_freq(p2p, freq)) p2p->pending_listen_freq = 0;
    // wait_done_pending is cleared along with the rest of the find.
    p2p->wait_done_pending = 0;
}

void p2p_stop_find(p2p_module *p2p) {
    p2p_stop_find_for_freq(p2p, 0);
}

void p2p_return_to_idle(p2p_module *p2p) {
    p2p->pending_listen_freq = 0;
    p2p_stop_find(p2p);
}

// Returns true when the driver is already listening on freq and the module's listen is active.
// That listen is kept so a response on that channel can still be received. Otherwise the module's
// listen and its timer end, and the driver is told to stop.
bool p2p_stop_listen_for_freq(p2p_module *p2p, int freq) {
    if (freq > 0 && p2p->drv_in_listen == static_cast<unsigned int>(freq) && p2p->in_listen) {
        p2p_dbg(p2p, "Skip stop_listen since we are on correct channel for response");
        return true;
    }
    if (p2p->in_listen) {
        p2p->in_listen = 0;
        p2p_clear_timeout(p2p);
    }
    if (p2p->drv_in_listen) {
        p2p_dbg(p2p, "Clear drv_in_listen (%d)", p2p->drv_in_listen);
        p2p->drv_in_listen = 0;
    }
    call_stop_listen(p2p);
    return false;
}

// Only the listen ends. The state timeout stays: it may be a provision discovery retry
// that replaced the listen timer (a listen timer left to fire finds the module idle and
// does nothing); a deferred connect and the peers of a negotiation or invitation are left
// as they are too.
void p2p_stop_listen_only(p2p_module *p2p) {
    // Any other state has no listen-only listen to end.
    if (p2p->state != P2P_LISTEN_ONLY) {
        p2p_dbg(p2p, "Skip stop_listen since not in listen_only state.");
        return;
    }
    p2p->in_listen = 0;
    if (p2p->drv_in_listen) {
        p2p_dbg(p2p, "Clear drv_in_listen (%d)", p2p->drv_in_listen);
        p2p->drv_in_listen = 0;
    }
    p2p->pending_listen_freq = 0; // the listen asked for will not start now
    call_stop_listen(p2p);
    p2p_set_state(p2p, P2P_IDLE);
}

void p2p_ext_listen_timeout(void *eloop_ctx, void *) {
    p2p_module *p2p = static_cast<p2p_module *>(eloop_ctx);
    // The timer is re-armed before any check, so the period continues even when this round is
    // skipped.
    if (p2p->ext_listen_interval)
        eloop_register_timeout(p2p->ext_listen_interval_sec, p2p->ext_listen_interval_usec,
                               p2p_ext_listen_timeout, p2p, nullptr);
    // The round is skipped while the host reports a pending operation, or while provision
    // discovery retries remain.
    if ((hooks(p2p).operation_pending != nullptr && hooks(p2p).operation_pending(ctx(p2p))) ||
        (p2p->pending_action_state == P2P_PENDING_PD && p2p->pd_retries > 0)) {
        p2p_dbg(p2p, "Operation in progress - skip Extended Listen timeout (%s)", p2p_state_name(p2p->state));
        return;
    }
    // A listen-only phase from the previous round is still set; it is reset so this round can
    // start.
    if (p2p->state == P2P_LISTEN_ONLY && p2p->ext_listen_only) {
        p2p_dbg(p2p, "Previous Extended Listen operation had not been completed - try again");
        p2p->ext_listen_only = 0;
        p2p_set_state(p2p, P2P_IDLE);
    }
    if (p2p->state != P2P_IDLE) {
        p2p_dbg(p2p, "Skip Extended Listen timeout in active state (%s)", p2p_state_name(p2p->state));
        return;
    }
    p2p_dbg(p2p, "Extended Listen timeout");
    // The flag is set before p2p_listen, so the LISTEN_ONLY case of p2p_state_timeout returns to
    // idle when the listen ends. If the scan is running, p2p_listen defers the listen and returns
    // 0, and the flag stays set.
    p2p->ext_listen_only = 1;
    if (p2p_listen(p2p, p2p->ext_listen_period) < 0) {
        p2p_dbg(p2p, "Failed to start Listen state for Extended Listen Timing");
        p2p->ext_listen_only = 0;
    }
}

int p2p_set_ext_listen(p2p_module *p2p, unsigned int period, unsigned int interval) {
    // Both values must fit the 16-bit fields used in the probe response, and period may not exceed
    // interval. Either both are zero, which disables, or both are nonzero.
    if (period > 65535 || interval > 65535 || period > interval || (period == 0 && interval > 0) ||
        (period > 0 && interval == 0)) {
        p2p_dbg(p2p, "Invalid Extended Listen Timing request: period=%u interval=%u", period, interval);
        return -1;
    }
    // Any earlier period is cancelled before the new one is set, so at most one timer runs.
    eloop_cancel_timeout(p2p_ext_listen_timeout, p2p, nullptr);
    if (interval == 0) {
        p2p_dbg(p2p, "Disabling Extended Listen Timing");
        p2p->ext_listen_period = 0;
        p2p->ext_listen_interval = 0;
        return 0;
    }
    p2p_dbg(p2p, "Enabling Extended Listen Timing: period %u msec, interval %u msec", period, interval);
    p2p->ext_listen_period = period;
    p2p->ext_listen_interval = interval;
    p2p->ext_listen_interval_sec = interval / 1000;
    // The interval is split for the timer: 1500 ms becomes 1 s and 500000 µs.
    p2p->ext_listen_interval_usec = (interval % 1000) * 1000;
    eloop_register_timeout(p2p->ext_listen_interval_sec, p2p->ext_listen_interval_usec,
                           p2p_ext_listen_timeout, p2p, nullptr);
    return 0;
}

// Without a running p2p_scan the frame goes straight to the driver. During a scan it is copied and
// held, and 0 means it was queued. p2p_run_after_scan sends it on scan completion or on the scan
// timeout.
int p2p_send_action(p2p_module *p2p, unsigned int freq, const uint8_t *dst, const uint8_t *src,
                    const uint8_t *bssid, const uint8_t *buf, size_t len, unsigned int wait_time) {
    if (!p2p->p2p_scan_running) {
        if (hooks(p2p).tx_action == nullptr) return -1;
        return hooks(p2p).tx_action(ctx(p2p), freq, dst, src, bssid, buf, len, wait_time);
    }
    p2p_dbg(p2p, "Delay Action frame TX until p2p_scan completes");
    // Only one frame is held: a newer one replaces the older.
    if (p2p->after_scan_tx != nullptr) {
        p2p_dbg(p2p, "Dropped previous pending Action frame TX");
        p2p_clear_after_scan_tx(p2p);
    }
    // One allocation holds the header followed by len bytes of payload. p2p_run_after_scan reads
    // the payload from tx + 1 and frees both at once.
    p2p_pending_action_tx *tx = static_cast<p2p_pending_action_tx *>(malloc(sizeof(*tx) + len));
    if (tx == nullptr) return -1;
    tx->freq = freq;
    memcpy(tx->dst, dst, 6);
    memcpy(tx->src, src, 6);
    memcpy(tx->bssid, bssid, 6);
    tx->wait_time = wait_time;
    tx->len = len;
    memcpy(tx + 1, buf, len);
    p2p->after_scan_tx = tx;
    return 0;
}
