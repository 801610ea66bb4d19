/*
 * Encodes QUIC transport parameters from a record to wire bytes, decodes them back, and keeps a
 * small subset in a key=value text form. Encoding runs emit_params twice, first over length_sink
 * to learn the exact size and then over write_sink to produce the bytes. Decoding resets the
 * record to its defaults, splits the input into id, length and value, turns the id into a slot and
 * calls that slot's entry in kDecoders. The slot numbers and the table order therefore have to
 * change together. The defaults set by kvr_init_transport_params tie both directions together,
 * because the encoder leaves out several parameters that equal them.
 */
#include "src/transport/wire/kvr_transport_params.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "src/common/utils/kvr_cursor.h"
#include "src/common/kvr_sat_math.h"

namespace {

// IPv4 address and port, IPv6 address and port, the one-byte ID length and the reset token. The
// connection ID itself varies in length and is added where the parameter is emitted.
constexpr size_t kPreferredAddrFixedLen = 4 + 2 + 16 + 2 + 1 + KVR_STATELESS_RESET_TOKENLEN;  // 41

// ---- encoding ----
//
// One routine walks the parameters in wire order; it runs once against a
// counter for the exact length and once against the writer, so the two can
// never disagree about what is written.

struct length_sink {
    size_t n = 0;
    bool ok = true;
    void varint(uint64_t v) {
        // A QUIC varint holds at most 62 bits. The failure is kept in ok rather than returned, so
        // emit_params needs no error path and the encoder checks once after the pass.
        if (v > KVR_MAX_VINT) {
            ok = false;
            return;
        }
        n += kvr_put_varint_len(v);
    }
    void bytes(const void *, size_t len) { n += len; }
    void uint_n(uint64_t, size_t len) { n += len; }
};

struct write_sink {
    kvr_writer w;
    bool ok = true;
    // The write is the left operand of &&, so it is still attempted after an earlier failure, and
    // ok stays false once any write has failed.
    void varint(uint64_t v) { ok = w.varint(v) && ok; }
    void bytes(const void *p, size_t len) { ok = w.bytes(p, len) && ok; }
    void uint_n(uint64_t v, size_t len) { ok = w.uint_n(v, len) && ok; }
};

// Writes id, value length, value. With initial_max_data = 65536 the value needs a 4-byte varint,
// so the bytes are 04, 04, 80 01 00 00. A value too large for a varint is caught by the counting
// pass when it reaches the last call.
template <typename S>
void put_varint_param(S &s, uint64_t id, uint64_t v) {
    s.varint(id);
    s.varint(kvr_put_varint_len(v));
    s.varint(v);
}

template <typename S>
void put_bytes_param(S &s, uint64_t id, const void *p, size_t len) {
    s.varint(id);
    s.varint(len);
    s.bytes(p, len);
}

template <typename S>
void put_empty_param(S &s, uint64_t id) {
    s.varint(id);
    s.varint(0);
}

// The value is a count followed by that many varints, so its length must be summed before anything
// is written. Schemes 8 and 11 give 1 + 1 + 1 = 3, and the value bytes are 02 08 0b.
template <typename S>
void put_schemes(S &s, uint64_t id, const uint64_t *schemes, uint64_t num) {
    size_t vlen = kvr_put_varint_len(num);
    for (uint64_t i = 0; i < num; i++) {
        vlen += kvr_put_varint_len(schemes[i]);
    }
    s.varint(id);
    s.varint(vlen);
    s.varint(num);
    for (uint64_t i = 0; i < num; i++) {
        s.varint(schemes[i]);
    }
}

// Walks the record in a fixed order and hands each piece to the sink. It must depend on nothing
// but its arguments, since both passes have to take the same branches for the computed length to
// hold.
template <typename S>
void emit_params(const kvr_transport_params_t *p, kvr_transport_params_type_t exttype, S &s) {
    const bool ee = exttype == KVR_TP_TYPE_ENCRYPTED_EXTENSIONS;

    if (p->reset_stream_at) {
        put_empty_param(s, KVR_TRANSPORT_PARAM_RESET_STREAM_AT);
    }
    if (p->original_dest_connection_id_present) {
        put_bytes_param(s, KVR_TRANSPORT_PARAM_ORIGINAL_DEST_CONNECTION_ID, p->original_dest_connection_id.cid_buf,
                        p->original_dest_connection_id.cid_len);
    }
    // Zero is the same as leaving this parameter out, and it is also what a reset record holds, so
    // the peer reads the same setting without the bytes.
    if (p->max_idle_timeout != 0) {
        put_varint_param(s, KVR_TRANSPORT_PARAM_MAX_IDLE_TIMEOUT, p->max_idle_timeout);
    }
    // Goes out only in the server's message; kvr_decode_stateless_token rejects it in a client
    // hello.
    if (ee && p->stateless_reset_token_present) {
        put_bytes_param(s, KVR_TRANSPORT_PARAM_STATELESS_RESET_TOKEN, p->stateless_reset_token,
                        KVR_STATELESS_RESET_TOKENLEN);
    }
    // A value equal to the default is left out because the receiver assumes it. The ack delay
    // exponent, max ack delay and active connection ID limit below follow the same rule.
    if (p->max_udp_payload_size != KVR_TP_DEFAULT_MAX_UDP_PAYLOAD_SIZE) {
        put_varint_param(s, KVR_TRANSPORT_PARAM_MAX_UDP_PAYLOAD_SIZE, p->max_udp_payload_size);
    }

    // For these six limits an absent parameter means 0, so zeros are dropped. Array order is wire
    // order.
    const struct {
        uint64_t id;
        uint64_t v;
    } limits[] = {
        {KVR_TRANSPORT_PARAM_INITIAL_MAX_DATA, p->initial_max_data},
        {KVR_TRANSPORT_PARAM_INITIAL_MAX_STREAM_DATA_BIDI_LOCAL, p->initial_max_stream_data_bidi_local},
        {KVR_TRANSPORT_PARAM_INITIAL_MAX_STREAM_DATA_BIDI_REMOTE, p->initial_max_stream_data_bidi_remote},
        {KVR_TRANSPORT_PARAM_INITIAL_MAX_STREAM_DATA_UNI, p->initial_max_stream_data_uni},
        {KVR_TRANSPORT_PARAM_INITIAL_MAX_STREAMS_BIDI, p->initial_max_streams_bidi},
        {KVR_TRANSPORT_PARAM_INITIAL_MAX_STREAMS_UNI, p->initial_max_streams_uni},
    };
    for (const auto &l : limits) {
        if (l.v != 0) {
            put_varint_param(s, l.id, l.v);
        }
    }

    if (p->ack_delay_exponent != KVR_TP_DEFAULT_ACK_DELAY_EXPONENT) {
        put_varint_param(s, KVR_TRANSPORT_PARAM_ACK_DELAY_EXPONENT, p->ack_delay_exponent);
    }
    if (p->max_ack_delay != KVR_TP_DEFAULT_MAX_ACK_DELAY) {
        put_varint_param(s, KVR_TRANSPORT_PARAM_MAX_ACK_DELAY, p->max_ack_delay);
    }
    if (p->disable_active_migration) {
        put_empty_param(s, KVR_TRANSPORT_PARAM_DISABLE_ACTIVE_MIGRATION);
    }

    const kvr_preferred_addr_t &pa = p->preferred_address;
    // An address without a connection ID is not sent, since the decoder treats a zero ID length as
    // malformed.
    if (ee && p->preferred_address_present && pa.cid.cid_len != 0) {
        s.varint(KVR_TRANSPORT_PARAM_PREFERRED_ADDRESS);
        // This length has to equal the sum of the seven writes below. An 8-byte ID gives 41 + 8 =
        // 49. The field order is the one kvr_decode_preferred_address reads.
        s.varint(kPreferredAddrFixedLen + pa.cid.cid_len);
        s.bytes(pa.ipv4, sizeof(pa.ipv4));
        s.uint_n(pa.ipv4_port, 2);
        s.bytes(pa.ipv6, sizeof(pa.ipv6));
        s.uint_n(pa.ipv6_port, 2);
        s.uint_n(pa.cid.cid_len, 1);
        s.bytes(pa.cid.cid_buf, pa.cid.cid_len);
        s.bytes(pa.stateless_reset_token, sizeof(pa.stateless_reset_token));
    }

    if (p->active_connection_id_limit != KVR_TP_DEFAULT_ACTIVE_CID_LIMIT) {
        put_varint_param(s, KVR_TRANSPORT_PARAM_ACTIVE_CONNECTION_ID_LIMIT, p->active_connection_id_limit);
    }
    if (p->initial_source_connection_id_present) {
        put_bytes_param(s, KVR_TRANSPORT_PARAM_INITIAL_SOURCE_CONNECTION_ID, p->initial_source_connection_id.cid_buf,
                        p->initial_source_connection_id.cid_len);
    }
    if (p->retry_source_connection_id_present) {
        put_bytes_param(s, KVR_TRANSPORT_PARAM_RETRY_SOURCE_CONNECTION_ID, p->retry_source_connection_id.cid_buf,
                        p->retry_source_connection_id.cid_len);
    }
    if (p->max_datagram_frame_size != 0) {
        put_varint_param(s, KVR_TRANSPORT_PARAM_MAX_DATAGRAM_FRAME_SIZE, p->max_datagram_frame_size);
    }
    if (p->no_crypto != 0) {
        put_varint_param(s, KVR_TRANSPORT_PARAM_NO_CRYPTO, p->no_crypto);
    }
    // Both the flag and the version must be set. The value sent is the initial maximum path ID,
    // and the version is carried by the identifier itself.
    if (p->enable_multipath && p->multipath_version == KVR_MULTIPATH_10) {
        put_varint_param(s, KVR_TP_ID_MULTIPATH_V10, p->init_max_path_id);
    }
    if (p->enable_pmtud != 0) {
        put_varint_param(s, KVR_TP_ID_ENABLE_PMTUD, p->enable_pmtud);
    }
    if (p->close_dgram_redundancy == KVR_RED_SET_CLOSE) {
        put_varint_param(s, KVR_TRANSPORT_PARAM_CLOSE_DGRAM_REDUNDANCY, 1);
    }

    // The count is clamped to the array size so the loop cannot read past conn_options. Each
    // option takes four bytes, so three options give a value length of 12.
    const size_t n_opts = p->conn_option_num < KVR_MAX_CONN_OPTIONS ? p->conn_option_num : KVR_MAX_CONN_OPTIONS;
    if (n_opts != 0) {
        s.varint(KVR_TRANSPORT_PARAM_GOOGLE_CO);
        s.varint(4 * n_opts);
        for (size_t i = 0; i < n_opts; i++) {
            s.uint_n(p->conn_options[i], 4);
        }
    }

    // Sent whatever the record holds. The value is empty because the identifier alone names the
    // version, which is how kvr_decode_fec_version reads it.
    put_empty_param(s, KVR_TRANSPORT_PARAM_FEC_VERSION_02);

    // The upper bound keeps put_schemes inside the five-entry array, and a list with no schemes is
    // not announced at all. The symbol limit travels only with the encoder list.
    if (p->enable_encode_fec && p->fec_encoder_schemes_num >= 1 &&
        p->fec_encoder_schemes_num <= KVR_FEC_MAX_SCHEMES) {
        put_schemes(s, KVR_TRANSPORT_PARAM_FEC_ENCODER_SCHEMES, p->fec_encoder_schemes, p->fec_encoder_schemes_num);
        put_varint_param(s, KVR_TRANSPORT_PARAM_FEC_MAX_SYMBOL_NUM, p->fec_max_symbols_num);
    }
    if (p->enable_decode_fec && p->fec_decoder_schemes_num >= 1 &&
        p->fec_decoder_schemes_num <= KVR_FEC_MAX_SCHEMES) {
        put_schemes(s, KVR_TRANSPORT_PARAM_FEC_DECODER_SCHEMES, p->fec_decoder_schemes, p->fec_decoder_schemes_num);
    }

    // The two timestamp parameters are nested here, so they are not sent when no extended ack
    // feature is on, even if their fields are set.
    if (p->extended_ack_features != 0) {
        put_varint_param(s, KVR_TRANSPORT_PARAM_EXTENDED_ACK_FEATURES, p->extended_ack_features);
        if (p->max_receive_timestamps_per_ack != 0) {
            put_varint_param(s, KVR_TRANSPORT_PARAM_MAX_RECEIVE_TIMESTAMPS_PER_ACK, p->max_receive_timestamps_per_ack);
        }
        if (p->receive_timestamps_exponent != 0) {
            put_varint_param(s, KVR_TRANSPORT_PARAM_RECEIVE_TIMESTAMPS_EXPONENT, p->receive_timestamps_exponent);
        }
    }
}

// A connection ID from local parameters must fit its buffer.
bool local_cids_fit(const kvr_transport_params_t *p) {
    return p->original_dest_connection_id.cid_len <= KVR_MAX_CID_LEN &&
           p->initial_source_connection_id.cid_len <= KVR_MAX_CID_LEN &&
           p->retry_source_connection_id.cid_len <= KVR_MAX_CID_LEN &&
           p->preferred_address.cid.cid_len <= KVR_MAX_CID_LEN;
}

// ---- decoding ----
//
// Every decoder sees only its parameter's value, so nothing it reads can
// reach past that value. 0 or -KVR_TLS_MALFORMED_TRANSPORT_PARAM, which the
// handshake reports as TRANSPORT_PARAMETER_ERROR.

using decoder_fn = int (*)(kvr_transport_params_t *, kvr_transport_params_type_t, uint64_t id, kvr_reader v);

constexpr int kMalformed = -KVR_TLS_MALFORMED_TRANSPORT_PARAM;

bool is_ee(kvr_transport_params_type_t t) { return t == KVR_TP_TYPE_ENCRYPTED_EXTENSIONS; }

// The whole remaining value is the ID, so its length comes from the parameter length. The bound is
// tested before the copy because cid_buf has a fixed size, and cid_len is stored only once the
// bytes are in place.
int read_cid(kvr_reader &v, kvr_cid_t &cid) {
    const size_t n = v.remaining();
    if (n > KVR_MAX_CID_LEN || !v.copy(cid.cid_buf, n)) {
        return kMalformed;
    }
    cid.cid_len = static_cast<uint8_t>(n);
    return 0;
}

// A numeric parameter: exactly one varint within [Min, Max], else the field
// is untouched. Bytes after the varint make the value malformed.
template <uint64_t kvr_transport_params_t::*Field, uint64_t Min = 0, uint64_t Max = KVR_MAX_VINT>
int decode_varint_field(kvr_transport_params_t *p, kvr_transport_params_type_t, uint64_t, kvr_reader v) {
    uint64_t x;
    // The tests run left to right, so x is compared only after it has been read. The limits are
    // inclusive: with Max = 20, a value of 20 is stored and 21 is malformed.
    if (!v.varint(x) || !v.empty() || x < Min || x > Max) {
        return kMalformed;
    }
    p->*Field = x;
    return 0;
}

// A connection-ID parameter: the whole value is the ID. Some only a server sends.
template <kvr_cid_t kvr_transport_params_t::*Cid, auto Present, bool ServerOnly>
int decode_cid_field(kvr_transport_params_t *p, kvr_transport_params_type_t t, uint64_t, kvr_reader v) {
    // The role test comes first and short-circuits, so a server-only ID in a client hello is
    // refused before read_cid touches the record.
    if ((ServerOnly && !is_ee(t)) || read_cid(v, p->*Cid) != 0) {
        return kMalformed;
    }
    p->*Present = 1;
    return 0;
}

constexpr decoder_fn kvr_decode_original_dest_cid =
    decode_cid_field<&kvr_transport_params_t::original_dest_connection_id,
                     &kvr_transport_params_t::original_dest_connection_id_present, true>;

constexpr decoder_fn kvr_decode_max_idle_timeout = decode_varint_field<&kvr_transport_params_t::max_idle_timeout>;

int kvr_decode_stateless_token(kvr_transport_params_t *p, kvr_transport_params_type_t t, uint64_t, kvr_reader v) {
    // The length must match exactly; a shorter or longer token is malformed. The present flag is
    // set after the copy, so it implies a complete token.
    if (!is_ee(t) || v.remaining() != KVR_STATELESS_RESET_TOKENLEN ||
        !v.copy(p->stateless_reset_token, KVR_STATELESS_RESET_TOKENLEN)) {
        return kMalformed;
    }
    p->stateless_reset_token_present = 1;
    return 0;
}

// 1200 is the smallest payload size QUIC permits a peer to declare. Above that only the varint
// range applies, so values over the default of 65527 are stored as they came.
constexpr decoder_fn kvr_decode_max_udp_payload_size =
    decode_varint_field<&kvr_transport_params_t::max_udp_payload_size, 1200>;

constexpr decoder_fn kvr_decode_initial_max_data = decode_varint_field<&kvr_transport_params_t::initial_max_data>;
constexpr decoder_fn kvr_decode_initial_max_stream_data_bidi_local =
    decode_varint_field<&kvr_transport_params_t::initial_max_stream_data_bidi_local>;
constexpr decoder_fn kvr_decode_initial_max_stream_data_bidi_remote =
    decode_varint_field<&kvr_transport_params_t::initial_max_stream_data_bidi_remote>;
constexpr decoder_fn kvr_decode_initial_max_stream_data_uni =
    decode_varint_field<&kvr_transport_params_t::initial_max_stream_data_uni>;
// A stream count above 2^60 could not be expressed as a stream ID.
constexpr uint64_t kMaxStreams = uint64_t{1} << 60;
constexpr decoder_fn kvr_decode_initial_max_streams_bidi =
    decode_varint_field<&kvr_transport_params_t::initial_max_streams_bidi, 0, kMaxStreams>;
constexpr decoder_fn kvr_decode_initial_max_streams_uni =
    decode_varint_field<&kvr_transport_params_t::initial_max_streams_uni, 0, kMaxStreams>;

constexpr decoder_fn kvr_decode_ack_delay_exponent =
    decode_varint_field<&kvr_transport_params_t::ack_delay_exponent, 0, 20>;
// The largest accepted delay is 16383 ms, as RFC 9000 requires values of 2^14 or more to be
// refused.
constexpr decoder_fn kvr_decode_max_ack_delay =
    decode_varint_field<&kvr_transport_params_t::max_ack_delay, 0, (1u << 14) - 1>;

int kvr_decode_disable_active_migration(kvr_transport_params_t *p, kvr_transport_params_type_t, uint64_t,
                                        kvr_reader) {
    p->disable_active_migration = 1;
    return 0;
}

// Reads into a local record and assigns it at the end, so a truncated value leaves
// preferred_address as it was. The reads follow wire order, and cid_len is checked before it is
// used as a copy length into the fixed-size ID buffer.
int kvr_decode_preferred_address(kvr_transport_params_t *p, kvr_transport_params_type_t t, uint64_t, kvr_reader v) {
    if (!is_ee(t)) {
        return kMalformed;
    }
    kvr_preferred_addr_t pa{};
    uint8_t cid_len;
    // Every length is checked before anything lands in the record.
    if (!v.copy(pa.ipv4, sizeof(pa.ipv4)) || !v.u16(pa.ipv4_port) || !v.copy(pa.ipv6, sizeof(pa.ipv6)) ||
        !v.u16(pa.ipv6_port) || !v.u8(cid_len) || cid_len == 0 || cid_len > KVR_MAX_CID_LEN ||
        !v.copy(pa.cid.cid_buf, cid_len) || !v.copy(pa.stateless_reset_token, KVR_STATELESS_RESET_TOKENLEN)) {
        return kMalformed;
    }
    pa.cid.cid_len = cid_len;
    p->preferred_address = pa;
    p->preferred_address_present = 1;
    return 0;
}

// RFC 9000 makes 2 the lowest legal limit, so 0 and 1 are malformed. An absent parameter keeps the
// default, which is also 2.
constexpr decoder_fn kvr_decode_active_cid_limit =
    decode_varint_field<&kvr_transport_params_t::active_connection_id_limit, 2>;

// Both endpoints send their initial source ID, hence false here. The original destination and
// retry source IDs come from a server, hence true for those.
constexpr decoder_fn kvr_decode_initial_scid =
    decode_cid_field<&kvr_transport_params_t::initial_source_connection_id,
                     &kvr_transport_params_t::initial_source_connection_id_present, false>;
constexpr decoder_fn kvr_decode_retry_scid =
    decode_cid_field<&kvr_transport_params_t::retry_source_connection_id,
                     &kvr_transport_params_t::retry_source_connection_id_present, true>;

int kvr_decode_enable_multipath(kvr_transport_params_t *p, kvr_transport_params_type_t, uint64_t id, kvr_reader v) {
    uint64_t x;
    if (id != KVR_TP_ID_MULTIPATH_V10 || !v.varint(x)) {
        return kMalformed;
    }
    // The flag and the version are set together because emit_params tests both before it sends the
    // parameter.
    p->enable_multipath = 1;
    p->multipath_version = KVR_MULTIPATH_10;
    p->init_max_path_id = x;
    return 0;
}

constexpr decoder_fn kvr_decode_max_datagram_frame_size =
    decode_varint_field<&kvr_transport_params_t::max_datagram_frame_size>;

int kvr_decode_reset_stream_at(kvr_transport_params_t *p, kvr_transport_params_type_t, uint64_t, kvr_reader v) {
    // A second occurrence is malformed. The flag can serve as the duplicate test because
    // kvr_decode_transport_params clears the record before it decodes the first parameter.
    if (!v.empty() || p->reset_stream_at) {
        return kMalformed;
    }
    p->reset_stream_at = KVR_TRUE;
    return 0;
}

int kvr_decode_close_dgram_redundancy(kvr_transport_params_t *p, kvr_transport_params_type_t, uint64_t,
                                      kvr_reader v) {
    uint64_t x = 0;
    // Only the value 1 turns the setting on. Any other value, or one that cannot be read, counts
    // as not in use and does not fail the handshake.
    p->close_dgram_redundancy = v.varint(x) && x == 1 ? KVR_RED_SET_CLOSE : KVR_RED_NOT_USE;
    return 0;
}

// Two identifiers share this slot, so the id argument decides the result. If both are present, the
// one that comes last wins.
int kvr_decode_fec_version(kvr_transport_params_t *p, kvr_transport_params_type_t, uint64_t id, kvr_reader) {
    p->fec_version = id == KVR_TRANSPORT_PARAM_FEC_VERSION_02 ? KVR_FEC_02 : KVR_ERR_FEC_VERSION;
    return 0;
}

bool is_known_fec_scheme(uint64_t s) { return s == 8 || s == 11 || s == 12; }

// Keeps the known schemes in the sender's order and drops the others: a list of 8, 9, 12 stores 8
// and 12 with num = 2. The count is bounded before the loop and num never passes it, so writes
// stay inside the five entries. Zeroing num first makes a repeated parameter replace the earlier
// list.
int decode_schemes(kvr_reader &v, uint64_t *schemes, uint64_t &num) {
    num = 0;
    uint64_t count;
    if (!v.varint(count) || count > KVR_FEC_MAX_SCHEMES) {
        return kMalformed;
    }
    for (uint64_t i = 0; i < count; i++) {
        uint64_t s;
        if (!v.varint(s)) {
            return kMalformed;
        }
        if (is_known_fec_scheme(s)) {
            schemes[num++] = s;
        }
    }
    return 0;
}

// The flag is set before the list is read and stays set when no known scheme is found, so it does
// not by itself mean there is a scheme to use; check the number as well. The decoder list below
// works the same way.
int kvr_decode_encoder_schemes(kvr_transport_params_t *p, kvr_transport_params_type_t, uint64_t, kvr_reader v) {
    p->enable_encode_fec = 1;
    return decode_schemes(v, p->fec_encoder_schemes, p->fec_encoder_schemes_num);
}

int kvr_decode_decoder_schemes(kvr_transport_params_t *p, kvr_transport_params_type_t, uint64_t, kvr_reader v) {
    p->enable_decode_fec = 1;
    return decode_schemes(v, p->fec_decoder_schemes, p->fec_decoder_schemes_num);
}

constexpr decoder_fn kvr_decode_fec_max_symbols_num = decode_varint_field<&kvr_transport_params_t::fec_max_symbols_num>;
constexpr decoder_fn kvr_decode_extended_ack_features =
    decode_varint_field<&kvr_transport_params_t::extended_ack_features>;
constexpr decoder_fn kvr_decode_max_receive_timestamps_per_ack =
    decode_varint_field<&kvr_transport_params_t::max_receive_timestamps_per_ack, 0, 63>;
constexpr decoder_fn kvr_decode_receive_timestamps_exponent =
    decode_varint_field<&kvr_transport_params_t::receive_timestamps_exponent, 0, 20>;
constexpr decoder_fn kvr_decode_no_crypto = decode_varint_field<&kvr_transport_params_t::no_crypto>;
constexpr decoder_fn kvr_decode_enable_pmtud = decode_varint_field<&kvr_transport_params_t::enable_pmtud>;

// Indexed by kvr_trans_param_get_index, so entry order is part of the contract. Slots 0 to 16 are
// the identifiers themselves and 17 to 29 follow the switch in that function. A missing entry at
// the end would compile as a null pointer and be called. Growing the table also means raising
// KVR_TP_UNKNOWN_INDEX.
constexpr decoder_fn kDecoders[KVR_TP_UNKNOWN_INDEX] = {
    kvr_decode_original_dest_cid,
    kvr_decode_max_idle_timeout,
    kvr_decode_stateless_token,
    kvr_decode_max_udp_payload_size,
    kvr_decode_initial_max_data,
    kvr_decode_initial_max_stream_data_bidi_local,
    kvr_decode_initial_max_stream_data_bidi_remote,
    kvr_decode_initial_max_stream_data_uni,
    kvr_decode_initial_max_streams_bidi,
    kvr_decode_initial_max_streams_uni,
    kvr_decode_ack_delay_exponent,
    kvr_decode_max_ack_delay,
    kvr_decode_disable_active_migration,
    kvr_decode_preferred_address,
    kvr_decode_active_cid_limit,
    kvr_decode_initial_scid,
    kvr_decode_retry_scid,
    kvr_decode_enable_multipath,
    kvr_decode_max_datagram_frame_size,
    kvr_decode_reset_stream_at,
    kvr_decode_close_dgram_redundancy,
    kvr_decode_fec_version,
    kvr_decode_encoder_schemes,
    kvr_decode_decoder_schemes,
    kvr_decode_fec_max_symbols_num,
    kvr_decode_extended_ack_features,
    kvr_decode_max_receive_timestamps_per_ack,
    kvr_decode_receive_timestamps_exponent,
    kvr_decode_no_crypto,
    kvr_decode_enable_pmtud,
};

// ---- text form ----

struct text_writer {
    // p is the next free byte and end is one past the buffer. Text that does not fit is cut off
    // silently, possibly in the middle of a line, and the caller learns the length from p.
    char *p;
    char *end;
    void str(std::string_view s) {
        for (char c : s) {
            if (p == end) {
                return;
            }
            *p++ = c;
        }
    }
    void num(uint64_t v) {
        // The largest 64-bit value has 20 digits, so to_chars cannot run out of room here.
        char tmp[24];
        const auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
        str(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
    }
    void line(std::string_view key, uint64_t v) {
        str(key);
        num(v);
        str("\n");
    }
};

// Decimal digits at the start of s, saturating; sets *ndigits.
uint64_t leading_decimal(std::string_view s, size_t *ndigits) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // Saturation keeps a long number from wrapping round to a small one: 18446744073709551616
        // overflows at its last digit and ends as the 64-bit maximum. Parsing stops at the first
        // non-digit, so "25abc" gives 25 with two digits, and an empty string gives 0 with none.
        v = kvr_add_sat(kvr_mul_sat(v, 10), d);
    }
    *ndigits = i;
    return v;
}

}  // namespace

void kvr_init_transport_params(kvr_transport_params_t *params) {
    *params = kvr_transport_params_t{};
    // These four have defaults other than zero. The encoder omits them by comparing with the same
    // constants, so an omitted parameter decodes to the value the sender had.
    params->max_ack_delay = KVR_TP_DEFAULT_MAX_ACK_DELAY;
    params->ack_delay_exponent = KVR_TP_DEFAULT_ACK_DELAY_EXPONENT;
    params->max_udp_payload_size = KVR_TP_DEFAULT_MAX_UDP_PAYLOAD_SIZE;
    params->active_connection_id_limit = KVR_TP_DEFAULT_ACTIVE_CID_LIMIT;
}

kvr_int_t kvr_encode_transport_params(const kvr_transport_params_t *params, kvr_transport_params_type_t exttype,
                                      uint8_t *out, size_t out_cap, size_t *out_len) {
    if (params == nullptr || out_len == nullptr) {
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    // Runs before either pass, because the write pass copies cid_len bytes out of each ID buffer
    // and a larger length would read beyond it.
    if (!local_cids_fit(params)) {
        return -KVR_TLS_MALFORMED_TRANSPORT_PARAM;
    }
    length_sink len;
    emit_params(params, exttype, len);
    if (!len.ok) {
        return -KVR_TLS_MALFORMED_TRANSPORT_PARAM;
    }
    // out_len is filled in only on success, so passing a null buffer does not serve as a way to
    // ask for the size.
    if (out == nullptr || out_cap < len.n) {
        return -KVR_TLS_NOBUF;
    }
    write_sink w{kvr_writer(out, out_cap)};
    emit_params(params, exttype, w);
    if (!w.ok || w.w.written() != len.n) {
        return -KVR_TLS_MALFORMED_TRANSPORT_PARAM;
    }
    *out_len = len.n;
    return 0;
}

uint32_t kvr_trans_param_get_index(uint64_t id) {
    // The identifiers 0x00 to 0x10 are contiguous and double as their own slots. The rest are
    // sparse and are mapped one by one below.
    if (id <= KVR_TRANSPORT_PARAM_RETRY_SOURCE_CONNECTION_ID) {
        return static_cast<uint32_t>(id);
    }
    switch (id) {
    case KVR_TP_ID_MULTIPATH_V10:
        return 17;
    case KVR_TRANSPORT_PARAM_MAX_DATAGRAM_FRAME_SIZE:
        return 18;
    case KVR_TRANSPORT_PARAM_RESET_STREAM_AT:
        return 19;
    case KVR_TRANSPORT_PARAM_CLOSE_DGRAM_REDUNDANCY:
        return 20;
    case KVR_TRANSPORT_PARAM_FEC_VERSION:
    case KVR_TRANSPORT_PARAM_FEC_VERSION_02:
        return 21;
    case KVR_TRANSPORT_PARAM_FEC_ENCODER_SCHEMES:
        return 22;
    case KVR_TRANSPORT_PARAM_FEC_DECODER_SCHEMES:
        return 23;
    case KVR_TRANSPORT_PARAM_FEC_MAX_SYMBOL_NUM:
        return 24;
    case KVR_TRANSPORT_PARAM_EXTENDED_ACK_FEATURES:
        return 25;
    case KVR_TRANSPORT_PARAM_MAX_RECEIVE_TIMESTAMPS_PER_ACK:
        return 26;
    case KVR_TRANSPORT_PARAM_RECEIVE_TIMESTAMPS_EXPONENT:
        return 27;
    case KVR_TRANSPORT_PARAM_NO_CRYPTO:
        return 28;
    case KVR_TP_ID_ENABLE_PMTUD:
        return 29;
    // Connection options land here too, although the encoder can send them, which is why the
    // decoder passes over a peer's options.
    default:
        return KVR_TP_UNKNOWN_INDEX;
    }
}

kvr_int_t kvr_decode_transport_params(kvr_transport_params_t *params, kvr_transport_params_type_t exttype,
                                      const uint8_t *in, size_t in_len) {
    if (params == nullptr) {
        return -KVR_TLS_MALFORMED_TRANSPORT_PARAM;
    }
    // Connection options are never decoded; they survive the reset.
    uint32_t opts[KVR_MAX_CONN_OPTIONS];
    // The reset below clears the whole record, so the options and their count are put aside first
    // and restored afterwards.
    std::memcpy(opts, params->conn_options, sizeof(opts));
    const uint8_t opt_num = params->conn_option_num;
    kvr_init_transport_params(params);
    std::memcpy(params->conn_options, opts, sizeof(opts));
    params->conn_option_num = opt_num;

    // Null or empty input is not an error: the loop does not run and the record is left at its
    // defaults.
    kvr_reader r(in, in == nullptr ? 0 : in_len);
    while (!r.empty()) {
        uint64_t id;
        kvr_reader value;
        // Reading the prefixed value moves r past it, whatever the decoder later does with its own
        // copy. The bytes 0b 01 1e give id 11 and a one-byte value, and slot 11 stores a
        // max_ack_delay of 30.
        if (!r.varint(id) || !r.varint_prefixed(value)) {
            return -KVR_TLS_MALFORMED_TRANSPORT_PARAM;
        }
        const uint32_t slot = kvr_trans_param_get_index(id);
        // RFC 9000 requires unknown parameters to be ignored. The value has already been consumed,
        // so the loop goes straight on to the next identifier.
        if (slot == KVR_TP_UNKNOWN_INDEX) {
            continue;
        }
        if (kDecoders[slot](params, exttype, id, value) != 0) {
            return -KVR_TLS_MALFORMED_TRANSPORT_PARAM;
        }
    }
    return 0;
}

kvr_int_t kvr_write_transport_params(char *buf, size_t cap, const kvr_transport_params_t *params) {
    if (buf == nullptr || params == nullptr) {
        return -KVR_ESYS;
    }
    // With a cap of 0 nothing is written and the result is 0. The keys below must stay identical
    // to those in kvr_read_transport_params, or saved values would be ignored when read back.
    text_writer w{buf, buf + cap};
    w.line("initial_max_streams_bidi=", params->initial_max_streams_bidi);
    w.line("initial_max_streams_uni=", params->initial_max_streams_uni);
    w.line("initial_max_stream_data_bidi_local=", params->initial_max_stream_data_bidi_local);
    w.line("initial_max_stream_data_bidi_remote=", params->initial_max_stream_data_bidi_remote);
    w.line("initial_max_stream_data_uni=", params->initial_max_stream_data_uni);
    w.line("initial_max_data=", params->initial_max_data);
    w.line("max_ack_delay=", params->max_ack_delay);
    w.line("active_connection_id_limit=", params->active_connection_id_limit);
    if (params->reset_stream_at) {
        w.str("reset_stream_at=1\n");
    }
    // Left out when zero, in which case the reader keeps whatever value its caller had already
    // set.
    if (params->max_datagram_frame_size != 0) {
        w.line("max_datagram_frame_size=", params->max_datagram_frame_size);
    }
    const size_t n = static_cast<size_t>(w.p - buf);
    // A result equal to cap means there was no room for the NUL and the text may have been cut.
    // With cap = 10 the buffer holds "initial_ma", unterminated.
    if (n < cap) {
        buf[n] = '\0';
    }
    return static_cast<kvr_int_t>(n);
}

kvr_int_t kvr_read_transport_params(const char *text, size_t len, kvr_transport_params_t *params) {
    if (params == nullptr) {
        return -KVR_TLS_MALFORMED_TRANSPORT_PARAM;
    }
    // Cleared before the check for empty text, so a text without this key always yields false. The
    // numeric fields are not cleared.
    params->reset_stream_at = KVR_FALSE;
    if (text == nullptr || len == 0) {
        return 0;
    }
    // The text ends at its length or at a NUL, whichever comes first.
    std::string_view all(text, len);
    // Without a NUL, find returns npos and substr keeps the whole text.
    all = all.substr(0, all.find('\0'));

    // The '=' is part of each key, so no key is a prefix of another and table order does not
    // affect which one matches.
    static constexpr struct {
        std::string_view key;
        uint64_t kvr_transport_params_t::*field;
    } kNumeric[] = {
        {"initial_max_streams_bidi=", &kvr_transport_params_t::initial_max_streams_bidi},
        {"initial_max_streams_uni=", &kvr_transport_params_t::initial_max_streams_uni},
        {"initial_max_stream_data_bidi_local=", &kvr_transport_params_t::initial_max_stream_data_bidi_local},
        {"initial_max_stream_data_bidi_remote=", &kvr_transport_params_t::initial_max_stream_data_bidi_remote},
        {"initial_max_stream_data_uni=", &kvr_transport_params_t::initial_max_stream_data_uni},
        {"initial_max_data=", &kvr_transport_params_t::initial_max_data},
        {"max_ack_delay=", &kvr_transport_params_t::max_ack_delay},
        {"max_datagram_frame_size=", &kvr_transport_params_t::max_datagram_frame_size},
        {"active_connection_id_limit=", &kvr_transport_params_t::active_connection_id_limit},
    };
    constexpr std::string_view kResetStreamAt = "reset_stream_at=";

    bool seen_reset_stream_at = false;
    while (!all.empty()) {
        const size_t nl = all.find('\n');
        std::string_view line = all.substr(0, nl);
        // A last line without a newline is still processed; the rest then becomes empty and ends
        // the loop.
        all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
        // One leading space is tolerated. With two, the key no longer matches and the line is
        // skipped like any unknown one.
        if (!line.empty() && line.front() == ' ') {
            line.remove_prefix(1);
        }

        bool matched = false;
        for (const auto &k : kNumeric) {
            if (line.starts_with(k.key)) {
                size_t nd;
                // Lenient on purpose of the prefix parse: text after the digits is ignored, a
                // value without digits stores 0, and a repeated key overwrites the earlier value.
                params->*k.field = leading_decimal(line.substr(k.key.size()), &nd);
                matched = true;
                break;
            }
        }
        if (matched || !line.starts_with(kResetStreamAt)) {
            continue;
        }
        const std::string_view v = line.substr(kResetStreamAt.size());
        size_t nd;
        const uint64_t x = leading_decimal(v, &nd);
        // Stricter than the numeric keys: the value must be all digits, be 0 or 1, and appear
        // once. "1" passes, while "1x" fails because one digit was read from two characters.
        if (seen_reset_stream_at || nd == 0 || nd != v.size() || x > 1) {
            // The reset also discards numeric fields read from earlier lines, values the caller
            // had set beforehand, and the connection options.
            kvr_init_transport_params(params);
            return -KVR_TLS_MALFORMED_TRANSPORT_PARAM;
        }
        seen_reset_stream_at = true;
        params->reset_stream_at = x == 1 ? KVR_TRUE : KVR_FALSE;
    }
    return 0;
}
