# Fixed cryptographic domain labels. Host and deck builds must use the same
# values: they are protocol constants. Each has a fixed width, checked at compile
# time by the generated header.
set(TAVELO_LABEL_PAIRING_SALT "tavelo-pairing-v1" CACHE STRING "HKDF salt of the pairing session key (17 bytes)")
set(TAVELO_LABEL_KEY_AGREEMENT "tavelo-kx-v1" CACHE STRING "Key-agreement info label (12 bytes)")
set(TAVELO_LABEL_CONFIRMATION "tavelo-conf-v1" CACHE STRING "Confirmation tag label (14 bytes)")
set(TAVELO_LABEL_TOFU "tavelo-tofu" CACHE STRING "Trust-on-first-use tag label (11 bytes)")
set(TAVELO_LABEL_BIND "tavelo-udp-bind" CACHE STRING "UDP bind token label (15 bytes)")
set(TAVELO_LABEL_INITIATOR_TO_RESPONDER "tavelo-session-i2r" CACHE STRING "Direction key label, initiator to responder (18 bytes)")
set(TAVELO_LABEL_RESPONDER_TO_INITIATOR "tavelo-session-r2i" CACHE STRING "Direction key label, responder to initiator (18 bytes)")
set(TAVELO_LABEL_RELAY_HELLO_PREFIX "tavelo-relay-hello" CACHE STRING "Relay hello signature prefix (18 bytes)")

configure_file("${CMAKE_CURRENT_LIST_DIR}/CryptoLabels.h.in"
               "${PROJECT_BINARY_DIR}/generated/tavelo/CryptoLabels.h" @ONLY)
