# Libraries that the program loads with dlopen at their first use instead of linking them: the code
# names each by its SONAME (a compile definition), and the Debian package declares the packages that
# hold them by hand, since dpkg-shlibdeps sees only what is linked.

# qivo_soname(<variable> <library file>): the name that the dynamic loader knows the library by.
function(qivo_soname variable library)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed OR NOT dump MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "no SONAME could be read from ${library} (objdump: ${CMAKE_OBJDUMP})")
  endif()
  set(${variable} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# qivo_soname_dependency(<variable> <soname> <library file>): the Debian dependency on the package
# that holds the library, as its shlibs file states it ("libssl3 (>= 3.0.19)"); empty without dpkg.
function(qivo_soname_dependency variable soname library)
  set(${variable} "" PARENT_SCOPE)
  find_program(QIVO_DPKG_QUERY dpkg-query)
  if(NOT QIVO_DPKG_QUERY)
    return()
  endif()
  # By the folder the build's library is in (x86_64-linux-gnu), not the soname alone: another
  # architecture's copy is another package. Any prefix, since /lib and /usr/lib are one folder.
  file(REAL_PATH ${library} real)
  get_filename_component(folder ${real} DIRECTORY)
  get_filename_component(folder ${folder} NAME)
  execute_process(COMMAND ${QIVO_DPKG_QUERY} -S "*/${folder}/${soname}" OUTPUT_VARIABLE owners
                  RESULT_VARIABLE failed)
  # The owner as dpkg names it, with its architecture where there is one ("libssl3:amd64"): with a
  # foreign architecture enabled, the bare name of a multi-arch library is ambiguous.
  if(failed OR NOT owners MATCHES "^([^, ]+): /")
    message(FATAL_ERROR "no installed package holds ${soname}")
  endif()
  set(package ${CMAKE_MATCH_1})
  execute_process(COMMAND ${QIVO_DPKG_QUERY} --control-show ${package} shlibs OUTPUT_VARIABLE shlibs
                  RESULT_VARIABLE failed)
  # A shlibs line: library name, its major version, then the dependency to declare.
  string(REGEX REPLACE "\\.so\\.([^.]+).*$" " \\1" name_and_major "${soname}")
  string(REGEX MATCH "(^|\n)${name_and_major} ([^\n]+)" line "${shlibs}")
  if(failed OR NOT line)
    message(FATAL_ERROR "the shlibs file of ${package} names no ${soname}")
  endif()
  set(${variable} ${CMAKE_MATCH_2} PARENT_SCOPE)
endfunction()

# libcrypto (SHA-256, constant-time comparison) and libsystemd (socket activation, HTTP mode only).
qivo_soname(QIVO_LIBCRYPTO_SONAME ${OPENSSL_CRYPTO_LIBRARY})
# pkg-config's full path of the one library libsystemd.pc links.
qivo_soname(QIVO_LIBSYSTEMD_SONAME ${SYSTEMD_LINK_LIBRARIES})
set(QIVO_LOADED_SONAMES ${QIVO_LIBCRYPTO_SONAME} ${QIVO_LIBSYSTEMD_SONAME})
qivo_soname_dependency(crypto_dependency ${QIVO_LIBCRYPTO_SONAME} ${OPENSSL_CRYPTO_LIBRARY})
qivo_soname_dependency(systemd_dependency ${QIVO_LIBSYSTEMD_SONAME} ${SYSTEMD_LINK_LIBRARIES})
set(QIVO_LOADED_DEPENDS ${crypto_dependency} ${systemd_dependency})
list(JOIN QIVO_LOADED_DEPENDS ", " QIVO_LOADED_DEPENDS)
