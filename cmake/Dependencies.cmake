# System libraries (Debian packages; see scripts/setup.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(TBB 2021 REQUIRED CONFIG)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
pkg_check_modules(SLEEF REQUIRED IMPORTED_TARGET sleef)
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(HDF5 REQUIRED COMPONENTS C)
find_package(CLI11 2.1 REQUIRED CONFIG)
find_package(ZLIB REQUIRED)

# toml++ is used header-only (TOML 1.1 features), in exactly one source file.
find_path(TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(quorvane_tomlpp INTERFACE)
target_include_directories(quorvane_tomlpp SYSTEM INTERFACE "${TOMLPP_INCLUDE_DIR}")
target_compile_definitions(quorvane_tomlpp INTERFACE TOML_HEADER_ONLY=1 TOML_ENABLE_UNRELEASED_FEATURES=1 TOML_EXCEPTIONS=0)

# nifticlib: Debian's CMake config is broken, so the target is assembled by hand.
# Only libnifti2 is linked (never together with libniftiio).
find_path(NIFTI2_INCLUDE_DIR nifti2_io.h PATH_SUFFIXES nifti REQUIRED)
find_library(NIFTI2_LIBRARY nifti2 REQUIRED)
find_library(ZNZ_LIBRARY znz REQUIRED)
add_library(quorvane_nifti2 INTERFACE)
target_include_directories(quorvane_nifti2 SYSTEM INTERFACE "${NIFTI2_INCLUDE_DIR}")
target_compile_definitions(quorvane_nifti2 INTERFACE HAVE_ZLIB)
target_link_libraries(quorvane_nifti2 INTERFACE "${NIFTI2_LIBRARY}" "${ZNZ_LIBRARY}" ZLIB::ZLIB m)
# ISA-L's inflate (igzip) for the voxel data of compressed NIfTI files.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)

if(QUORVANE_TESTS)
  find_package(GTest REQUIRED CONFIG)
endif()
