# The libraries the engine builds against, found the way tools/bootstrap.sh provides them, so a
# plain `pip install .` or `pip wheel .` needs no hand-set variable: Debian's packages (installed
# through the set-up's apt step when this build may do so), and Alembic, which Debian does not
# package, as an installed CMake package, else in the toolchain cache, else built into that
# cache by tools/toolchain.sh. Nothing is copied into the source tree.

option(VELMAR_INSTALL_MISSING
  "Install missing Debian build packages with apt when running as root or with sudo" ON)

set(VELMAR_TOOLCHAIN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../tools/toolchain.sh)
if(DEFINED ENV{VELMAR_TOOLCHAIN_CACHE} AND NOT "$ENV{VELMAR_TOOLCHAIN_CACHE}" STREQUAL "")
  set(VELMAR_TOOLCHAIN_CACHE "$ENV{VELMAR_TOOLCHAIN_CACHE}")
else()
  set(VELMAR_TOOLCHAIN_CACHE "$ENV{HOME}/.cache/velmar-toolchain")
endif()
set(VELMAR_ALEMBIC_VERSION 1.8.9)
set(VELMAR_ALEMBIC_CACHED ${VELMAR_TOOLCHAIN_CACHE}/alembic-${VELMAR_ALEMBIC_VERSION})

# Sets VELMAR_MISSING_DEBS to the Debian packages of the libraries not found. Imath is looked
# for on its own because Alembic's package needs it and would otherwise only fail as Alembic.
macro(velmar_find_debian_libraries)
  set(VELMAR_MISSING_DEBS "")
  find_package(Eigen3 3.4 QUIET NO_MODULE)
  if(NOT Eigen3_FOUND)
    list(APPEND VELMAR_MISSING_DEBS libeigen3-dev)
  endif()
  find_package(nlohmann_json 3.11 QUIET)
  if(NOT nlohmann_json_FOUND)
    list(APPEND VELMAR_MISSING_DEBS nlohmann-json3-dev)
  endif()
  find_package(tinyobjloader QUIET)
  if(NOT tinyobjloader_FOUND)
    list(APPEND VELMAR_MISSING_DEBS libtinyobjloader-dev)
  endif()
  find_package(Imath QUIET)
  if(NOT Imath_FOUND)
    list(APPEND VELMAR_MISSING_DEBS libimath-dev)
  endif()
endmacro()

# Whether this build may run apt: only as root or with sudo that asks no password, never by
# surprise in a user's build.
function(velmar_can_install result)
  set(${result} FALSE PARENT_SCOPE)
  if(NOT VELMAR_INSTALL_MISSING)
    return()
  endif()
  find_program(VELMAR_APT_GET apt-get)
  find_program(VELMAR_DPKG_QUERY dpkg-query)
  if(NOT VELMAR_APT_GET OR NOT VELMAR_DPKG_QUERY)
    return()
  endif()
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    set(${result} TRUE PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND sudo -n true RESULT_VARIABLE sudo_rc OUTPUT_QUIET ERROR_QUIET)
  if(sudo_rc EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(velmar_require_debs)
  string(JOIN " " names ${ARGN})
  message(FATAL_ERROR "Velmar's build needs the Debian packages ${names}: "
    "install them with `apt-get install ${names}` (or run tools/bootstrap.sh toolchain)")
endfunction()

velmar_find_debian_libraries()
if(VELMAR_MISSING_DEBS)
  velmar_can_install(can_install)
  if(can_install)
    string(JOIN " " names ${VELMAR_MISSING_DEBS})
    message(STATUS "Installing the missing Debian packages: ${names}")
    execute_process(COMMAND bash ${VELMAR_TOOLCHAIN_SCRIPT} apt ${VELMAR_MISSING_DEBS}
      RESULT_VARIABLE apt_rc)
    if(apt_rc EQUAL 0)
      velmar_find_debian_libraries()
    endif()
  endif()
  if(VELMAR_MISSING_DEBS)
    velmar_require_debs(${VELMAR_MISSING_DEBS})
  endif()
endif()

find_package(Alembic 1.8 CONFIG QUIET)
if(NOT Alembic_FOUND)
  find_package(Alembic 1.8 CONFIG QUIET PATHS ${VELMAR_ALEMBIC_CACHED} NO_DEFAULT_PATH)
endif()
if(NOT Alembic_FOUND)
  # Its source comes from the Debian mirror apt uses, fetched with curl.
  find_program(VELMAR_CURL curl)
  if(NOT VELMAR_CURL)
    velmar_can_install(can_install)
    if(can_install)
      execute_process(COMMAND bash ${VELMAR_TOOLCHAIN_SCRIPT} apt curl)
    endif()
    unset(VELMAR_CURL CACHE)
    find_program(VELMAR_CURL curl)
    if(NOT VELMAR_CURL)
      velmar_require_debs(curl)
    endif()
  endif()
  message(STATUS "Alembic ${VELMAR_ALEMBIC_VERSION} not found: building it into "
    "${VELMAR_ALEMBIC_CACHED} (once; a few minutes)")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env VELMAR_TOOLCHAIN_CACHE=${VELMAR_TOOLCHAIN_CACHE}
      bash ${VELMAR_TOOLCHAIN_SCRIPT} alembic
    RESULT_VARIABLE alembic_rc)
  if(NOT alembic_rc EQUAL 0)
    message(FATAL_ERROR "Building Alembic into ${VELMAR_ALEMBIC_CACHED} failed (see above)")
  endif()
  find_package(Alembic 1.8 CONFIG REQUIRED PATHS ${VELMAR_ALEMBIC_CACHED} NO_DEFAULT_PATH)
endif()
