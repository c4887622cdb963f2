# The hosts' memory budget (tools/budget.h): one table and one policy, linked
# into the command and into the photo intake, which exports them to Python.
add_library(vorlix_budget STATIC ${CMAKE_CURRENT_LIST_DIR}/budget.cpp)
target_include_directories(vorlix_budget PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(vorlix_budget PRIVATE ${VORLIX_WARNINGS})
set_target_properties(vorlix_budget PROPERTIES
  CXX_STANDARD 17
  CXX_STANDARD_REQUIRED ON
  CXX_EXTENSIONS OFF
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
