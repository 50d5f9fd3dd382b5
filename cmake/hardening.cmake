# The hardening flags of Debian's packages (dpkg-buildflags with
# hardening=+all) for every build: stack protector, stack clash and
# control-flow protection, fortified libc calls, format checks, a
# position-independent executable, and read-only relocations bound at start.
# TALVOVPD_HARDENING=OFF leaves them all out (a developer's choice; the
# package and the tests build with them).
if(NOT TALVOVPD_HARDENING)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# Each code generation flag only where the compiler has it (-fcf-protection is
# x86's, for one).
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "TALVOVPD_HAS${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options(-Wformat -Werror=format-security)

# _FORTIFY_SOURCE works only on optimized code (glibc warns at -O0, an error
# with -Werror), and the sanitizers check the same calls their own way: it is
# defined for an optimizing build without sanitizers. Optimizing is what the
# flags of the build type say, the last -O option winning; a compiler that
# defines the macro itself gets it redefined, not a second definition.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(build_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${build_flags}")
list(POP_BACK levels level)
string(STRIP "${level}" level)
if(level AND NOT level STREQUAL "-O0" AND NOT TALVOVPD_SANITIZE)
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_link_options(LINKER:-z,relro LINKER:-z,now)
