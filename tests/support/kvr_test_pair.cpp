/*
 * Builds the two ends of a test connection from one option set: each side's engine gets its own
 * half of it, and shared fields go to both. Connecting goes to the client engine, running to the
 * network. Members are built in class order, so the clock exists before the network, and the
 * network before the engines that join it.
 */
#include "tests/support/kvr_test_pair.h"

namespace {

kvr_test_engine_options side_options(const kvr_test_pair_options &o, bool client) {
    kvr_test_engine_options e;
    e.type = client ? KVR_ENGINE_CLIENT : KVR_ENGINE_SERVER;
    e.alpn = o.alpn;
    e.cid_len = client ? o.client_cid_len : o.server_cid_len;
    e.config = client ? o.client_config : o.server_config;
    e.settings = client ? o.client_settings : o.server_settings;
    e.ciphers = client ? nullptr : o.ciphers;
    e.keylog = client ? o.client_keylog : o.server_keylog;
    e.retry = !client && o.server_retry;
    e.keep_datagrams = o.keep_datagrams;
    e.stream_cbs = o.stream_cbs;
    if (!client) {
        e.groups = o.server_groups;
        e.session_ticket_key = o.session_ticket_key;
    }
    return e;
}

}  // namespace

kvr_test_pair::kvr_test_pair(const kvr_test_pair_options &o)
    : opt(o),
      net(clock, o.seed),
      client_side(net, kvr_test_loopback_addr(KVR_TEST_CLIENT_PORT), side_options(o, true)),
      server_side(net, kvr_test_loopback_addr(KVR_TEST_SERVER_PORT), side_options(o, false)) {
    // Both nodes exist only once the engines are built, so the links are set last.
    net.set_links(client_port->node(), server_port->node(), opt.link);
}

const kvr_cid_t *kvr_test_pair::connect(const kvr_conn_ssl_config_t *ssl, const std::vector<uint8_t> &token) {
    return client_side.connect(server_port->address(), ssl, token);
}

bool kvr_test_pair::run(const std::function<bool()> &pred, kvr_usec_t limit) {
    // The limit is a duration: 10 s from a clock at 5 s gives a deadline of 15 s.
    return net.run_until(pred, clock.now() + limit);
}
