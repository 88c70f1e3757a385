#!/usr/bin/env python3
"""bobPvs.py DISPLAY.bob [NAME=VALUE ...]

Checks a Phoebus display file and the displays it embeds, with the given
macros (a display's own <macros> are defaults for those not given): each
is well-formed XML whose root is <display version="2.0.0">,
every widget is of a type Phoebus has, and every macro a PV name or an
embedded file uses is defined. Prints one line per PV the displays name
("pv FILE NAME": widgets' pv_name, actions' and rules' PVs, plot traces'
x_pv, y_pv and err_pv) and one line per fault ("error FILE: WHAT"); exits
with status 1 when there was a fault.
"""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# The widget types of Phoebus's display builder.
WIDGET_TYPES = {
    "action_button", "arc", "array", "bool_button", "byte_monitor",
    "checkbox", "choice", "combo", "databrowser", "ellipse", "embedded",
    "fileselector", "group", "image", "label", "led", "meter",
    "multi_state_led", "navtabs", "picture", "polygon", "polyline",
    "progressbar", "radio", "rectangle", "scaledslider", "scrollbar",
    "slide_button", "spinner", "stripchart", "symbol", "table", "tabs",
    "tank", "text-symbol", "textentry", "textupdate", "thermometer",
    "thumbwheel", "webbrowser", "xyplot",
}

# Elements whose text is a PV name, wherever they appear in a widget.
PV_ELEMENTS = {"pv_name", "x_pv", "y_pv", "err_pv"}

MACRO = re.compile(r"\$\(([^)=]*)\)|\$\{([^}=]*)\}")

faults = []


def expand(text, macros, where):
    for _ in range(10):
        undefined = [m.group(1) if m.group(1) is not None else m.group(2)
                     for m in MACRO.finditer(text)
                     if (m.group(1) if m.group(1) is not None
                         else m.group(2)) not in macros]
        if undefined:
            faults.append("%s: macro %s is not defined in '%s'" %
                          (where, undefined[0], text))
            return text
        expanded = MACRO.sub(
            lambda m: macros[m.group(1) if m.group(1) is not None
                             else m.group(2)], text)
        if expanded == text:
            return expanded
        text = expanded
    faults.append("%s: macros in '%s' do not end" % (where, text))
    return text


def child_text(element, tag):
    child = element.find(tag)
    return (child.text or "").strip() if child is not None else ""


def check(path, macros, pvs, depth=0):
    if depth > 10:
        faults.append("%s: displays embedded more than 10 deep" % path)
        return
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as problem:
        faults.append("%s: %s" % (path, problem))
        return
    if root.tag != "display" or root.get("version") != "2.0.0":
        faults.append('%s: the root is <%s version="%s">, not '
                      '<display version="2.0.0">' %
                      (path, root.tag, root.get("version")))
        return
    # The display's own macros are defaults: the opener's win.
    defaults = root.find("macros")
    if defaults is not None:
        macros = dict(macros)
        for macro in defaults:
            if macro.tag not in macros:
                macros[macro.tag] = expand(macro.text or "", macros, path)
    for widget in root.iter("widget"):
        kind = widget.get("type")
        name = child_text(widget, "name") or "(no name)"
        where = "%s: widget '%s'" % (path, name)
        if kind not in WIDGET_TYPES:
            faults.append("%s: type '%s' is not a Phoebus widget" %
                          (where, kind))
        if not widget.get("version"):
            faults.append("%s: no version" % where)
        own = dict(macros)
        if kind == "embedded":
            macro_element = widget.find("macros")
            if macro_element is not None:
                for macro in macro_element:
                    own[macro.tag] = expand(macro.text or "", macros, where)
            file_name = expand(child_text(widget, "file"), macros, where)
            if not file_name:
                faults.append("%s: embeds no file" % where)
            else:
                check(os.path.join(os.path.dirname(path), file_name), own,
                      pvs, depth + 1)
        for element in widget.iter():
            if element.tag in PV_ELEMENTS and (element.text or "").strip():
                pvs.append((path, expand(element.text.strip(), own, where)))


def main(arguments):
    if not arguments:
        sys.exit(__doc__)
    macros = {}
    for definition in arguments[1:]:
        name, equals, value = definition.partition("=")
        if not equals:
            sys.exit("bobPvs.py: '%s' is not NAME=VALUE" % definition)
        macros[name] = value
    pvs = []
    check(arguments[0], macros, pvs)
    for path, pv in pvs:
        print("pv %s %s" % (path, pv))
    for fault in faults:
        print("error %s" % fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
