# Debian's packages, found the way each one ships itself.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)

find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(ky_libyuv INTERFACE)
target_include_directories(ky_libyuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(ky_libyuv INTERFACE ${LIBYUV_LIBRARY})

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(ky_asio INTERFACE)
target_include_directories(ky_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# asio would make its own types visible (GCC visibility push); the library keeps them hidden.
target_compile_definitions(ky_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_VISIBILITY)
