// Texts fixed when an application's executable is linked. The builder writes them into
// the same generated object as the payload block and uses the same values for the
// version resource, so the path templates and the resource can never disagree.
#pragma once

extern "C" {
extern const wchar_t onefile_company_name[];
extern const wchar_t onefile_product_name[];
extern const wchar_t onefile_version[];
extern const wchar_t onefile_file_version[];
extern const wchar_t onefile_product_version[];
}
