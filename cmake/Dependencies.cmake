find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(AVAHI IMPORTED_TARGET avahi-client)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(FFMPEG IMPORTED_TARGET libavcodec libavutil libswscale)
pkg_check_modules(SWRESAMPLE IMPORTED_TARGET libswresample)
pkg_check_modules(X265 IMPORTED_TARGET x265)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
# The sound server (PulseAudio, or PipeWire through its PulseAudio protocol).
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
# Keyboard and pointer injection into an X display (XKB for its groups and
# locks); Xlib only for the tests' X client.
pkg_check_modules(XCB_XTEST IMPORTED_TARGET xcb xcb-xtest xcb-xkb)
pkg_check_modules(XLIB IMPORTED_TARGET x11)
# The characters of X keysyms, for typing on the keys of the keyboard map.
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
# X11 screen capture.
pkg_check_modules(XCB_CAPTURE IMPORTED_TARGET xcb xcb-shm xcb-xfixes)
# The X11 desktop's windows and displays (RandR monitors).
pkg_check_modules(XCB_DESKTOP REQUIRED IMPORTED_TARGET xcb xcb-randr)
if(TAVELO_BENCH)
  find_package(benchmark REQUIRED)
endif()

if(TAVELO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TAVELO_FUZZ)
  # Instrument the libraries too, so the fuzzer sees coverage inside the decoders.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
