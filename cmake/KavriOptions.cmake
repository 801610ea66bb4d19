# Compiler flags shared by the library, tests, benchmarks and fuzzers.

set(KAVRI_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(KAVRI_WERROR)
  list(APPEND KAVRI_WARNINGS -Werror)
endif()

set(KAVRI_SAN_FLAGS "")
if(KAVRI_SANITIZE)
  set(KAVRI_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()

function(kavri_sanitize target)
  if(KAVRI_SANITIZE)
    target_compile_options(${target} PRIVATE ${KAVRI_SAN_FLAGS})
    target_link_options(${target} PUBLIC ${KAVRI_SAN_FLAGS})
  endif()
endfunction()

function(kavri_library_flags target)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/include")
  target_compile_options(${target} PRIVATE ${KAVRI_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(KAVRI_SANITIZE)
    # Each pool allocation becomes its own heap block so ASan sees overflows.
    target_compile_definitions(${target} PRIVATE KVR_POOL_SANITIZE=1)
  endif()
  if(KAVRI_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  kavri_sanitize(${target})
endfunction()

function(kavri_tool_flags target)
  target_compile_options(${target} PRIVATE ${KAVRI_WARNINGS})
  kavri_sanitize(${target})
endfunction()
