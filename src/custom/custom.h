// Device customization: manufacturing information, OEM resources, language.
#pragma once
