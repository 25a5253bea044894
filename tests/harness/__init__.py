"""What the checks share: namespaces, watched programs, the report line, the builds."""
