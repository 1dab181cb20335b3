# The engine version tests ask the real prevalence module, over the rating engine stand-in.
target_link_libraries(test_sapscan PRIVATE crellng)
add_dependencies(test_sapscan qelo_tavry)
