# The fuzz targets: fuzz/NAME_fuzz.cpp, its corpus fuzz/corpus/NAME, its dictionary
# fuzz/NAME.dict.
set(onefile_fuzz_targets walker executable icon main_module template entry_names command_line program_resources expand run_settings cache_record)
