# skiff_layer(<folder> [BUILDS_ON <folder>...])
# One folder of the library as the object library skiff_<folder>. Its sources see the public
# headers, their own folder's headers and those of the folders they build on (and what those
# build on), and nothing else: each folder is offered through a directory of the build tree
# that holds only a link to it, and a target gets the directories of the targets it links.
# An include that reaches upward finds no file and fails the build. A folder below control/
# (tls/) is one more skiff_layer that control/ builds on.
function(skiff_layer folder)
  cmake_parse_arguments(L "" "" "BUILDS_ON" ${ARGN})
  set(view ${PROJECT_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${view})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${view}/${folder} SYMBOLIC)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  add_library(skiff_${folder} OBJECT ${sources})
  target_include_directories(skiff_${folder} PUBLIC $<BUILD_INTERFACE:${view}>)
  # Only the resident tag of the library file may show (frame/).
  set_target_properties(skiff_${folder} PROPERTIES CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(skiff_${folder} PUBLIC skiffhost)
  foreach(below ${L_BUILDS_ON})
    target_link_libraries(skiff_${folder} PUBLIC skiff_${below})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY SKIFF_LAYERS skiff_${folder})
endfunction()
