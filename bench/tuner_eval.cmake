# The measurement over recorded notes, and noise mixed into them, for scripts/tuner-eval.py.
add_executable(tuner_eval tuner_eval.cpp)
target_link_libraries(tuner_eval PRIVATE dudir_options dudir_core Threads::Threads)
