# Copies the documentation pages' scripts and styles from their npm packages into the folder the
# program ships. Run by the build (cmake -P), not at configure time: the packages may be installed
# after the build folder was made, and a plain rebuild must pick them up. A missing package is a
# warning, not a failure, so the program still builds without npm (its /docs and /redoc pages then
# lack their files).
#
#   cmake -D PACKAGES=<node_modules folder> -D DESTINATION=<folder> -P ship_docs_files.cmake
foreach(asset swagger-ui-dist/swagger-ui-bundle.js swagger-ui-dist/swagger-ui.css
              redoc/bundles/redoc.standalone.js)
  get_filename_component(name ${asset} NAME)
  if(EXISTS ${PACKAGES}/${asset})
    file(MAKE_DIRECTORY ${DESTINATION})
    file(COPY_FILE ${PACKAGES}/${asset} ${DESTINATION}/${name} ONLY_IF_DIFFERENT)
  else()
    message(WARNING "${PACKAGES}/${asset} is missing: run scripts/install-deps.sh")
  endif()
endforeach()
