# Test of the package version (cmake/TeskPackageVersion.cmake) against a scratch git repository:
# a later commit's version sorts later by dpkg's rules, also when its author date is older; a
# shallow clone gives the very same version; a folder that is no checkout's top gets the base.
#
#   cmake -DWORK=FOLDER -P TeskPackageVersionTest.cmake
include(${CMAKE_CURRENT_LIST_DIR}/TeskPackageVersion.cmake)

find_program(GIT git)
find_program(DPKG dpkg)
if(NOT GIT OR NOT DPKG)
  message(FATAL_ERROR "needs git and dpkg")
endif()

set(base 0.1.0)
set(repo ${WORK}/repo)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${repo})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${err}")
  endif()
endfunction()

# A commit with the given author and committer dates (with their zones).
function(commit name authored committed)
  file(WRITE ${repo}/file "${name}\n")
  run(${GIT} -C ${repo} add file)
  run(${CMAKE_COMMAND} -E env GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@invalid
      GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@invalid
      "GIT_AUTHOR_DATE=${authored}" "GIT_COMMITTER_DATE=${committed}"
      ${GIT} -C ${repo} commit -q -m ${name})
endfunction()

function(expect_later later earlier)
  execute_process(COMMAND ${DPKG} --compare-versions ${later} gt ${earlier} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${later} does not sort after ${earlier}")
  endif()
endfunction()

run(${GIT} init -q ${repo})
# A committer date two hours east of UTC: the stamp is UTC all the same.
commit(first "2026-03-01T12:00:00 +0200" "2026-03-01T12:00:00 +0200")
tesk_package_version(first ${base} ${repo})
# Rebased or cherry-picked: authored long before, committed one second after the first.
commit(second "2025-01-01T00:00:00 +0000" "2026-03-01T10:00:01 +0000")
tesk_package_version(second ${base} ${repo})

if(NOT first MATCHES "^0\\.1\\.0\\+git20260301100000\\.[0-9a-f]+$")
  message(FATAL_ERROR "first commit's version: ${first}")
endif()
expect_later(${first} ${base})
expect_later(${second} ${first})

run(${GIT} clone -q --depth 1 file://${repo} ${WORK}/shallow)
tesk_package_version(shallow ${base} ${WORK}/shallow)
if(NOT shallow STREQUAL second)
  message(FATAL_ERROR "a shallow clone's version ${shallow}, the full one's ${second}")
endif()

# A source tree without its .git, unpacked inside another checkout (here: the scratch one).
file(MAKE_DIRECTORY ${repo}/unpacked)
tesk_package_version(unpacked ${base} ${repo}/unpacked)
if(NOT unpacked STREQUAL base)
  message(FATAL_ERROR "a folder below a checkout's top got ${unpacked}")
endif()

file(REMOVE_RECURSE ${WORK})
message("versions: ${first} < ${second}; shallow clone ${shallow}; no checkout ${unpacked}")
