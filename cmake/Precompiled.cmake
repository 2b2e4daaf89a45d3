# Precompiled headers. Most units include the same standard, Asio, Beast, Boost.JSON, OpenSSL and
# (tests) GoogleTest headers, which cost several seconds to parse each time; here they are parsed
# once per set and every target reuses the result:
#   burrow_pch_core  Qt-free libraries and programs
#   burrow_pch_test  GoogleTest programs (the core set with gtest and gmock)
#   burrow_pch_qt    targets that use Qt (position-independent code and Qt's own macros)
# gcc takes a precompiled header only from a unit compiled with the same code-generation flags and
# the same values of the macros the header looks at; CMake adds -Winvalid-pch, which warns about
# any unit that falls back to parsing the headers. That is why each set lives in a holder target
# with the flags of the targets it serves, why every unit sees Boost.JSON's and Boost.URL's
# linkage macros, and why targets with other flags keep to their own headers.
# The sources keep their own #include lines; with BURROW_PCH=OFF they compile exactly as written.

option(BURROW_PCH "Precompile the common system and library headers" ON)
if(BURROW_FUZZ)
  # The fuzz build (clang, its own instrumentation) is small and rarely built.
  set(BURROW_PCH OFF)
endif()
if(BURROW_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  # ccache, when it preprocesses a unit, needs gcc to leave the precompiled header's include in
  # the output instead of failing on it.
  add_compile_options(-fpch-preprocess)
endif()

set(BURROW_PCH_STD
  <algorithm> <array> <atomic> <cerrno> <charconv> <chrono> <condition_variable> <cstddef>
  <cstdint> <cstdio> <cstdlib> <cstring> <deque> <exception> <expected> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <random> <set> <sstream>
  <stdexcept> <string> <string_view> <system_error> <thread> <type_traits> <unordered_map>
  <utility> <variant> <vector>)
set(BURROW_PCH_CORE ${BURROW_PCH_STD}
  <boost/asio.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
  <boost/beast/websocket.hpp> <boost/beast/ssl.hpp> <boost/beast/websocket/ssl.hpp>
  <boost/json.hpp> <boost/url.hpp>
  <openssl/err.h> <openssl/evp.h> <openssl/pem.h> <openssl/ssl.h> <openssl/x509.h>
  <openssl/x509v3.h>)
set(BURROW_PCH_TEST ${BURROW_PCH_CORE} <gtest/gtest.h> <gmock/gmock.h>)
set(BURROW_PCH_QT ${BURROW_PCH_STD}
  <QtCore/QObject> <QtCore/QString> <QtCore/QTimer> <QtWidgets/QApplication>
  <QtWidgets/QWidget> <QtWidgets/QDialog> <QtWidgets/QLabel> <QtWidgets/QPushButton>
  <QtWidgets/QBoxLayout> <QtWidgets/QGridLayout> <QtWidgets/QPlainTextEdit>
  <QtWidgets/QLineEdit> <QtWidgets/QMessageBox> <QtWidgets/QTableView>)

# Boost.JSON's and Boost.URL's imported targets define these for their users only; the
# precompiled headers look at them, so every unit gets the same values. On this platform they
# change no declaration.
add_compile_definitions(BOOST_JSON_DYN_LINK BOOST_JSON_NO_LIB BOOST_URL_DYN_LINK
  BOOST_URL_NO_LIB BOOST_CONTAINER_DYN_LINK BOOST_CONTAINER_NO_LIB)

function(_burrow_pch_holder name)
  cmake_parse_arguments(H "" "" "HEADERS;LIBS" ${ARGN})
  set(src ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Holds the precompiled headers that other targets reuse.\n")
  endif()
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${src})
  target_link_libraries(${name} PRIVATE ${H_LIBS})
  target_precompile_headers(${name} PRIVATE ${H_HEADERS})
endfunction()

# Whether target, or a target it takes usage requirements from (with mode LINK: any target it
# links, directly or not), is named like pattern. seen holds the targets already visited.
function(_burrow_links_like target pattern mode seen out)
  set(found FALSE)
  get_target_property(type ${target} TYPE)
  set(libs "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND libs ${direct})
    endif()
  endif()
  get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
  if(iface)
    list(APPEND libs ${iface})
  endif()
  foreach(lib IN LISTS libs)
    # A static library's private dependencies appear as LINK_ONLY: linked, but without their
    # compile flags.
    if(lib MATCHES "^\\$<LINK_ONLY:(.*)>$")
      if(NOT mode STREQUAL "LINK")
        continue()
      endif()
      set(lib ${CMAKE_MATCH_1})
    endif()
    if(lib MATCHES "${pattern}")
      set(found TRUE)
      break()
    endif()
    if(TARGET ${lib} AND NOT lib IN_LIST seen)
      list(APPEND seen ${lib})
      _burrow_links_like(${lib} "${pattern}" ${mode} "${seen}" sub)
      if(sub)
        set(found TRUE)
        break()
      endif()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Gives every C++ target in the tree the set that matches its flags. Called once, after every
# target exists.
function(burrow_precompile_headers)
  if(NOT BURROW_PCH)
    return()
  endif()
  _burrow_pch_holder(burrow_pch_core HEADERS ${BURROW_PCH_CORE}
    LIBS Boost::headers OpenSSL::SSL OpenSSL::Crypto)
  _burrow_pch_holder(burrow_pch_test HEADERS ${BURROW_PCH_TEST}
    LIBS Boost::headers OpenSSL::SSL OpenSSL::Crypto GTest::gtest GTest::gmock)
  set(holders burrow_pch_core burrow_pch_test)
  if(Qt6Widgets_FOUND)
    _burrow_pch_holder(burrow_pch_qt HEADERS ${BURROW_PCH_QT} LIBS Qt6::Widgets)
    list(APPEND holders burrow_pch_qt)
  endif()

  _burrow_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    # burrow_asio compiles Asio's and Beast's own sources, which must come before their headers.
    if(target IN_LIST holders OR target STREQUAL "burrow_asio")
      continue()
    endif()
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    _burrow_links_like(${target} "^Qt6::" COMPILE "" qt)
    _burrow_links_like(${target} "^GTest::" COMPILE "" gtest)
    # Asio's headers refer to its error categories from every unit that includes them, so the
    # sets with Asio serve only programs that link its compiled part.
    _burrow_links_like(${target} "^burrow_asio$" LINK "" asio)
    if(qt)
      if(TARGET burrow_pch_qt)
        target_precompile_headers(${target} REUSE_FROM burrow_pch_qt)
      endif()
    elseif(pic OR NOT asio)
      # Built position-independent on request, or without Asio: no set matches.
      continue()
    elseif(gtest)
      target_precompile_headers(${target} REUSE_FROM burrow_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM burrow_pch_core)
    endif()
  endforeach()
endfunction()
