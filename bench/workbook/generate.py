#!/usr/bin/python3
# Writes a CreateUser workbook of the given number of rows with openpyxl, typed like a real one.
import json
import random
import sys

import openpyxl

path, rows = sys.argv[1], int(sys.argv[2])
random.seed(4)
first_names = ["Ann", "Bob", "Carl", "Dana", "Eve", "Femi", "Gus", "Hana", "Ivo", "Jo"]
last_names = ["Smith", "Okafor", "Novak", "Garcia", "Larsen", "Tanaka", "Moreau", "Kowalski"]
roles = ["Admin", "User", "Viewer", "Manager", "Tester"]
groups = ["Lab A", "Lab B", "Field", "QA", "Release"]
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("CreateUser")
ws.append(["Email", "FirstName", "LastName", "Roles", "DeviceGroups", "Enabled", "TempPassword", "IsIdpUser",
           "IdpUsername", "Password"])
for i in range(rows):
    first, last = random.choice(first_names), random.choice(last_names)
    idp = random.random() < 0.3
    ws.append([
        "%s.%s%d@example.com" % (first.lower(), last.lower(), i), first, last,
        json.dumps(random.sample(roles, random.randint(1, 3)), separators=(",", ":")),
        json.dumps(random.sample(groups, random.randint(0, 2)), separators=(",", ":")),
        random.random() < 0.9, random.random() < 0.5, idp,
        "%s%d" % (first.lower(), i) if idp else None,
        None if idp else "Pw-%08d!" % random.randrange(10**8),
    ])
wb.save(path)
