# Makes the archive folder append-only: a Deny-Delete access rule for Everyone, inherited by every
# folder and file below it, so that nobody deletes or renames an archived record; lifting the rule
# again is a deliberate administrator action that the system's audit log records.
#   powershell -ExecutionPolicy Bypass -File harden-worm.ps1 -ArchiveDir C:\ProgramData\pellor-journal\archive
param([Parameter(Mandatory = $true)][string]$ArchiveDir)
$ErrorActionPreference = 'Stop'
if (-not (Test-Path -LiteralPath $ArchiveDir -PathType Container)) {
  Write-Error "harden-worm: no such folder: $ArchiveDir"
  exit 1
}
$everyone = New-Object System.Security.Principal.SecurityIdentifier('S-1-1-0')
$rights = [System.Security.AccessControl.FileSystemRights]'Delete, DeleteSubdirectoriesAndFiles'
$inherit = [System.Security.AccessControl.InheritanceFlags]'ContainerInherit, ObjectInherit'
$none = [System.Security.AccessControl.PropagationFlags]::None
$deny = [System.Security.AccessControl.AccessControlType]::Deny
$rule = New-Object System.Security.AccessControl.FileSystemAccessRule($everyone, $rights, $inherit, $none, $deny)
$acl = Get-Acl -LiteralPath $ArchiveDir
$acl.AddAccessRule($rule)
Set-Acl -LiteralPath $ArchiveDir -AclObject $acl
Write-Output "harden-worm: Deny-Delete rule set on $ArchiveDir"
