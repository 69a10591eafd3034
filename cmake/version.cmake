# Writes files that carry the version (see dq_version_files): the project's
# version, and "+g" and the commit when the source is a git checkout whose
# HEAD is not the release tag "vVERSION".
#   cmake -DVERSION=0.3.0 -DSOURCE_DIR=DIR -DFILES="IN|OUT|IN|OUT" -P version.cmake
set(DQ_VERSION ${VERSION})
find_program(GIT git)
if(GIT AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                  RESULT_VARIABLE rc OUTPUT_VARIABLE commit
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} tag --list --points-at HEAD v${VERSION}
                  OUTPUT_VARIABLE tag OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND NOT tag STREQUAL "v${VERSION}")
    set(DQ_VERSION "${VERSION}+g${commit}")
  endif()
endif()
string(REPLACE "|" ";" files "${FILES}")
while(files)
  list(POP_FRONT files in out)
  configure_file(${in} ${out} @ONLY)
endwhile()
