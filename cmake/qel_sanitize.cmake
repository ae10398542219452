# Instrumented builds. Both kinds keep `assert` on, whatever the build type,
# since the invariants they state are what these builds are for.
#
# QEL_SANITIZE=address,undefined (or thread): every target of the project is
# built and linked with those sanitizers; an undefined-behaviour report ends
# the process like an address report does.
#
# QEL_FUZZ: clang with libFuzzer. The libraries are built with the coverage
# hooks and address + undefined-behaviour checks; only the fuzz targets link
# libFuzzer's main.
if(NOT QEL_SANITIZE AND NOT QEL_FUZZ)
  return()
endif()

foreach(config IN ITEMS DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  string(REGEX REPLACE "(^| )-DNDEBUG( |$)" " " CMAKE_CXX_FLAGS_${config} "${CMAKE_CXX_FLAGS_${config}}")
endforeach()
add_compile_options(-fno-omit-frame-pointer)

if(QEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QEL_FUZZ needs clang (libFuzzer): configure with CXX=clang++")
  endif()
  if(QEL_SANITIZE)
    message(FATAL_ERROR "QEL_FUZZ brings its own sanitizers; leave QEL_SANITIZE empty")
  endif()
  # Asio 1.74 turns co_await on under clang only through <experimental/coroutine>;
  # clang 14 in C++20 mode handles libstdc++'s <coroutine>, so say so. Its
  # function-type check cannot lay out coroutine frames ("Cannot represent a
  # difference across sections"), so that one check is off.
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  return()
endif()

add_compile_options(-fsanitize=${QEL_SANITIZE})
add_link_options(-fsanitize=${QEL_SANITIZE})
if(QEL_SANITIZE MATCHES "thread")
  # Asio brackets handler calls with fences, which the thread sanitizer does
  # not model; g++ says so at every use. Its queues hand work over under
  # mutexes, which the sanitizer does see.
  add_compile_options(-Wno-tsan)
endif()
if(QEL_SANITIZE MATCHES "undefined")
  add_compile_options(-fno-sanitize-recover=undefined)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The instrumentation misleads g++'s flow analysis: it reports reads of
  # uninitialised members and writes past the end inside the standard
  # library's std::function, std::vector and Beast's parser, as inlined into
  # the project's code, that the plain build does not report.
  add_compile_options(-Wno-maybe-uninitialized -Wno-stringop-overflow)
endif()
