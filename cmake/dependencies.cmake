# Every dependency as a target. ONNX Runtime and whisper.cpp come from the
# prefix that scripts/fetch-deps.sh fills (verified npm tarballs); the rest are
# Debian packages found through pkg-config or their CMake packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS C CXX)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

set(_ort "${VELMIRA_DEPS_DIR}/onnxruntime-1.29.0")
set(_whisper "${VELMIRA_DEPS_DIR}/whisper.cpp-1.9.1")
foreach(marker "${_ort}/.complete" "${_whisper}/.complete")
  if(NOT EXISTS "${marker}")
    message(FATAL_ERROR "Missing ${marker}: run scripts/fetch-deps.sh first (or set VELMIRA_DEPS_DIR)")
  endif()
endforeach()

add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${_ort}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${_ort}/include")

# Static libraries in link order: whisper needs ggml's registry, which needs
# the CPU back end, which needs ggml-base.
foreach(lib whisper ggml ggml-cpu ggml-base)
  add_library(_velmira_${lib} STATIC IMPORTED GLOBAL)
  set_target_properties(_velmira_${lib} PROPERTIES IMPORTED_LOCATION "${_whisper}/lib/lib${lib}.a")
endforeach()
add_library(whisper INTERFACE)
target_include_directories(whisper SYSTEM INTERFACE "${_whisper}/include")
target_link_libraries(whisper INTERFACE
  _velmira_whisper _velmira_ggml _velmira_ggml-cpu _velmira_ggml-base
  OpenMP::OpenMP_CXX Threads::Threads ${CMAKE_DL_LIBS} m)
