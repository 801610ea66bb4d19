# Locates BoringSSL as Debian ships it (android-libboringssl-dev): headers in
# /usr/include/android, libraries in /usr/lib/<multiarch>/android. The OpenSSL 3
# headers under /usr/include export the same names, so the headers found here
# must identify themselves as BoringSSL.
include(FindPackageHandleStandardArgs)

set(_bssl_hint_lib /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android /usr/lib/x86_64-linux-gnu/android)

find_path(BoringSSL_INCLUDE_DIR openssl/base.h
  HINTS ${BoringSSL_ROOT}/include /usr/include/android
  NO_DEFAULT_PATH)
find_library(BoringSSL_CRYPTO_LIBRARY NAMES crypto
  HINTS ${BoringSSL_ROOT}/lib ${_bssl_hint_lib}
  NO_DEFAULT_PATH)
find_library(BoringSSL_SSL_LIBRARY NAMES ssl
  HINTS ${BoringSSL_ROOT}/lib ${_bssl_hint_lib}
  NO_DEFAULT_PATH)

set(BoringSSL_IS_BORINGSSL FALSE)
if(BoringSSL_INCLUDE_DIR AND EXISTS "${BoringSSL_INCLUDE_DIR}/openssl/base.h")
  file(STRINGS "${BoringSSL_INCLUDE_DIR}/openssl/base.h" _bssl_marker REGEX "#define OPENSSL_IS_BORINGSSL")
  if(_bssl_marker)
    set(BoringSSL_IS_BORINGSSL TRUE)
  endif()
endif()

find_package_handle_standard_args(BoringSSL
  REQUIRED_VARS BoringSSL_INCLUDE_DIR BoringSSL_CRYPTO_LIBRARY BoringSSL_SSL_LIBRARY BoringSSL_IS_BORINGSSL)

if(BoringSSL_FOUND)
  get_filename_component(BoringSSL_LIBRARY_DIR "${BoringSSL_CRYPTO_LIBRARY}" DIRECTORY)
  if(NOT TARGET BoringSSL::crypto)
    add_library(BoringSSL::crypto SHARED IMPORTED)
    set_target_properties(BoringSSL::crypto PROPERTIES
      IMPORTED_LOCATION "${BoringSSL_CRYPTO_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${BoringSSL_INCLUDE_DIR}")
  endif()
  if(NOT TARGET BoringSSL::ssl)
    add_library(BoringSSL::ssl SHARED IMPORTED)
    set_target_properties(BoringSSL::ssl PROPERTIES
      IMPORTED_LOCATION "${BoringSSL_SSL_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${BoringSSL_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES BoringSSL::crypto)
  endif()
endif()
mark_as_advanced(BoringSSL_INCLUDE_DIR BoringSSL_CRYPTO_LIBRARY BoringSSL_SSL_LIBRARY)
