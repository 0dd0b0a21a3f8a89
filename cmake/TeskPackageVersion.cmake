# The Debian package's version: the project's version, and for a build from a git checkout the
# time its commit was made (UTC, to the second) and the commit's short hash, for example
# 0.1.0+git20261214135501.2fb6262. A later commit's package sorts later, so a repository offers
# it as an upgrade; the commit's own time is all it needs, which a shallow clone has too. Without
# git, or outside a checkout, it is the project's version alone (which any build of a commit
# sorts after).
#
# Also a script: cmake -DSOURCE=FOLDER -DBASE=VERSION -P TeskPackageVersion.cmake prints it.

# Sets OUT to the package version of BASE built from SOURCE_DIR.
function(tesk_package_version out base source_dir)
  set(_version "${base}")
  find_program(_tesk_git git)
  if(_tesk_git)
    # safe.directory: a checkout owned by another account (a CI container) is still read. A
    # source tree unpacked inside some other checkout is not that checkout's commit.
    set(_git ${_tesk_git} -c safe.directory=* -C ${source_dir})
    execute_process(COMMAND ${_git} rev-parse --show-toplevel RESULT_VARIABLE _status
                    OUTPUT_VARIABLE _top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_stamp "")
    if(_status EQUAL 0)
      file(REAL_PATH "${_top}" _top)
      file(REAL_PATH "${source_dir}" _source)
      if(_top STREQUAL _source)
        execute_process(
          COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 ${_git}
                  log -1 --format=%cd.%h --date=format-local:%Y%m%d%H%M%S HEAD
          RESULT_VARIABLE _status OUTPUT_VARIABLE _stamp ERROR_QUIET
          OUTPUT_STRIP_TRAILING_WHITESPACE)
      endif()
    endif()
    if(_status EQUAL 0 AND _stamp MATCHES "^[0-9]+\\.[0-9a-f]+$")
      set(_version "${base}+git${_stamp}")
    endif()
  endif()
  set(${out} "${_version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tesk_package_version(_tesk_version "${BASE}" "${SOURCE}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${_tesk_version}")
endif()
